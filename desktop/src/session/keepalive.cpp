#include "session/keepalive.hpp"

#include <thread>
#include <vector>

#include "diag/diag.hpp"

namespace varnel_app::keepalive {

void round(const Sessions& sessions) {
  // The table lock is held only while the references are copied, never during a probe.
  std::vector<SessionRef> snapshot = sessions.all();
  for (SessionRef& session : snapshot) {
    {
      std::lock_guard lock(session->transport_mutex);
      if (session->transport) (void)session->transport->keepalive();
    }
    // A session disconnected meanwhile closes here, once the probe let go of it.
    session.reset();
  }
}

void start(const Sessions& sessions, std::chrono::milliseconds interval) {
  // A failure ends the keep-alive probes, reported, and the program goes on without them.
  diag::spawn_detached("varnel-keepalive", [&sessions, interval] {
    for (;;) {
      // sleep_for resumes after a signal for the time that is left.
      std::this_thread::sleep_for(interval);
      round(sessions);
    }
  });
}

}  // namespace varnel_app::keepalive
