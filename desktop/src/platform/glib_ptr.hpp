// Owning handles for GLib values, so every reference is released by scope.
#pragma once

#include <glib-object.h>

#include <memory>

namespace varnel_app::platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObj = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErr = std::unique_ptr<GError, GErrorFree>;

struct GHashUnref {
  void operator()(GHashTable* h) const {
    if (h) g_hash_table_unref(h);
  }
};
using GHash = std::unique_ptr<GHashTable, GHashUnref>;

// A list that holds a reference to each of its objects.
struct GObjListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using GObjList = std::unique_ptr<GList, GObjListFree>;

}  // namespace varnel_app::platform
