#include "ops/copy.hpp"

namespace varnel_core::ops {

bool source_changed(const Error& e) { return transport::is_changed_locally(e) || transport::is_changed_on_server(e); }

Result<std::uint64_t> copy_once_more_if_changed(const std::function<Result<std::uint64_t>()>& copy) {
  auto n = copy();
  if (n || !source_changed(n.error())) return n;
  return copy();
}

Result<std::uint64_t> upload_file(Transport& t, const std::filesystem::path& local, const std::string& remote,
                                  const Progress& progress, const UploadTarget& target) {
  return copy_once_more_if_changed([&] { return t.upload_hinted(local, remote, progress, target); });
}

}  // namespace varnel_core::ops
