// Folder transfers with several files moving at once: the walk runs on the caller's thread over
// the first stream and hands files to helper threads, each with a stream of its own.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ops/streams.hpp"

namespace varnel_core::ops {

namespace fs = std::filesystem;

namespace {

// While every helper is busy, a file this small moves on the walk's own stream; a bigger one
// waits for a helper, so the walk goes on finding files.
constexpr std::uint64_t INLINE_MAX = 4ull * 1024 * 1024;

class FilePool {
 public:
  FilePool(const Streams& s, const XferCallback& user) : streams_(s), user_(user) {}
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;
  ~FilePool() {
    {
      std::lock_guard g(mutex_);
      closed_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The caller's callback, one call at a time.
  bool call(const XferEvent& e) {
    std::lock_guard g(callback_mutex_);
    return user_(e);
  }

  // The walk's runner: answers 0 once the file is handed over or moved, or the job's first error.
  Result<std::uint64_t> run(bool is_download, std::uint64_t size, const std::string& remote, const fs::path& local,
                            const FileHint& hint) {
    std::unique_lock lk(mutex_);
    if (error_) return error_->second;
    // A folder of one file opens no further connection.
    if (next_seq_ > 0) start_helpers();
    Task task{is_download, size, remote, local, hint, next_seq_++};
    for (;;) {
      if (error_) return error_->second;
      // One file waits for each helper, so none of them idles while the walk lists.
      if (queue_.size() < live_) {
        queue_.push_back(std::move(task));
        wake_.notify_all();
        return std::uint64_t{0};
      }
      if (live_ == 0 || size <= INLINE_MAX) break;
      wake_.wait(lk);
    }
    lk.unlock();
    auto moved = move_file(streams_.first, task, 0);
    lk.lock();
    return record(task.seq, std::move(moved));
  }

  // After the walk: waits for the files handed over; answers the bytes moved or the first error
  // in the walk's order.
  Result<std::uint64_t> finish(Result<std::uint64_t> walk) {
    std::unique_lock lk(mutex_);
    closed_ = true;
    wake_.notify_all();
    for (;;) {
      // Files after the first failure are not started; those before it still move, as they would one by one.
      if (error_) std::erase_if(queue_, [this](const Task& t) { return t.seq > error_->first; });
      if (!queue_.empty() && live_ == 0) {
        // No helper is left to take them.
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        auto moved = move_file(streams_.first, task, 0);
        lk.lock();
        (void)record(task.seq, std::move(moved));
        continue;
      }
      if (queue_.empty() && busy_ == 0) break;
      wake_.wait(lk);
    }
    lk.unlock();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Files handed over come before whatever ended the walk afterwards.
    if (error_) return error_->second;
    if (!walk) return walk;
    return *walk + bytes_;
  }

 private:
  struct Task {
    bool is_download = false;
    std::uint64_t size = 0;
    std::string remote;
    fs::path local;
    FileHint hint;
    std::uint64_t seq = 0;  // the file's place in the walk
  };

  void start_helpers() {
    if (started_ || !streams_.extra) return;
    started_ = true;
    for (std::size_t slot = 1; slot < std::min(streams_.count, MAX_STREAMS); ++slot) {
      try {
        threads_.emplace_back([this, slot] { helper(slot); });
        ++live_;
      } catch (const std::system_error&) {
        break;  // fewer streams
      }
    }
  }

  void helper(std::size_t slot) {
    Transport* t = streams_.extra(slot);
    std::unique_lock lk(mutex_);
    if (!t) {
      --live_;
      wake_.notify_all();
      return;
    }
    for (;;) {
      wake_.wait(lk, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      wake_.notify_all();  // room for the walk's next file
      if (error_ && task.seq > error_->first) continue;
      ++busy_;
      lk.unlock();
      auto moved = move_file(*t, task, slot);
      lk.lock();
      --busy_;
      (void)record(task.seq, std::move(moved));
      wake_.notify_all();
    }
  }

  Result<std::uint64_t> move_file(Transport& t, const Task& task, std::size_t slot) {
    const XferCallback cb = [this](const XferEvent& e) { return call(e); };
    return one_file(t, task.is_download, task.size, task.remote, task.local, cb, slot, task.hint, streams_.writes);
  }

  // Under mutex_.
  Result<std::uint64_t> record(std::uint64_t seq, Result<std::uint64_t> moved) {
    if (moved) {
      bytes_ += *moved;
      return std::uint64_t{0};
    }
    if (!error_ || seq < error_->first) error_.emplace(seq, moved.error());
    return std::move(moved).error();
  }

  const Streams& streams_;
  const XferCallback& user_;
  std::mutex callback_mutex_;
  std::mutex mutex_;  // everything below
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t live_ = 0;  // helpers that have or may still get a connection
  std::size_t busy_ = 0;  // helpers moving a file
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t next_seq_ = 0;
  std::uint64_t bytes_ = 0;
  std::optional<std::pair<std::uint64_t, Error>> error_;
};

template <class Walk>
Result<std::uint64_t> with_pool(const Streams& s, const XferCallback& callback, Walk walk) {
  FilePool pool(s, callback);
  const XferCallback cb = [&pool](const XferEvent& e) { return pool.call(e); };
  const FileRunner run = [&pool](bool is_download, std::uint64_t size, const std::string& remote, const fs::path& local,
                                 const FileHint& hint) { return pool.run(is_download, size, remote, local, hint); };
  return pool.finish(walk(cb, run));
}

}  // namespace

Result<std::uint64_t> upload_dir_streams(const Streams& s, const fs::path& local, const std::string& remote,
                                         const Filter& filter, ConflictMode mode, const XferCallback& callback) {
  if (s.count < 2) return upload_dir_opts(s.first, local, remote, filter, mode, callback, s.writes);
  return with_pool(s, callback, [&](const XferCallback& cb, const FileRunner& run) {
    return upload_walk(s.first, local, remote, filter, mode, cb, run);
  });
}

Result<std::uint64_t> download_dir_streams(const Streams& s, const std::string& remote, const fs::path& local,
                                           const Filter& filter, ConflictMode mode, const XferCallback& callback) {
  if (s.count < 2) return download_dir_opts(s.first, remote, local, filter, mode, callback);
  return with_pool(s, callback, [&](const XferCallback& cb, const FileRunner& run) {
    return download_walk(s.first, remote, local, filter, mode, cb, run);
  });
}

}  // namespace varnel_core::ops
