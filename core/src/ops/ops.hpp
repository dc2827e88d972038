// The protocol-independent operations over any Transport.
#pragma once

#include "ops/filter.hpp"
#include "ops/local_changes.hpp"
#include "ops/remote_tree.hpp"
#include "ops/streams.hpp"
#include "ops/sync.hpp"
#include "ops/transfer.hpp"
#include "ops/walk.hpp"
