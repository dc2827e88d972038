/*
 * Brings up a small Ceph cluster from shell tools and child daemons, then creates the test bucket
 * with one signed HTTP request. The constructor fixes the order: ports and ceph.conf first, then
 * monitor, manager, OSD, gateway and bucket, because later steps use the daemons and keyrings that
 * earlier ones left. All steps share the temporary folder, and the daemons find their data, logs
 * and keys there through ceph.conf. A failed step ends in an exception that carries the tails of
 * the daemon logs.
 */
#include "support/rgw_server.hpp"

#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "s3/sigv4.hpp"
#include "support/s3_server.hpp"

namespace varnel_test {

namespace {

using Clock = std::chrono::steady_clock;

// The output of a shell command; empty answer and `ok` false when it fails.
std::string shell_output(const std::string& command, bool& ok) {
  std::string out;
  // The redirection folds stderr of the command (the last one in a chain) into the output, so
  // callers can quote the tool's own message when they fail.
  ok = run_shell(command + " 2>&1", &out) == 0;
  return out;
}

// Tool output ends in a newline, which would split the config line or shell command that the value
// is pasted into. Leading blanks stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls `ready` every 100 ms until it holds or `limit` passes.
template <typename F>
bool wait_until(F ready, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ready();
}

}  // namespace

RgwServer::RgwServer(const std::string& bucket) : bucket_(bucket) {
  const auto start = Clock::now();
  // Both ports are chosen before ceph.conf is written because the file names them; the daemons
  // bind them later.
  mon_port_ = free_port();
  port_ = free_port();
  // The names follow "$cluster-$id" in the config below: cluster "ceph" and id "a" give
  // mon/ceph-a. The OSD's own folder waits until its id is known.
  for (const char* sub : {"mon/ceph-a", "mgr/ceph-a", "osd", "run", "log", "rgw"}) fs::create_directories(dir_ / sub);
  const std::string d = dir_.path().string();
  bool ok = false;
  // The cluster's id. start_monitor reads it back out of ceph.conf, so the monitor map and the
  // config agree.
  const std::string fsid = trimmed(shell_output("uuidgen", ok));
  if (!ok) fail("uuidgen: " + fsid);
  // Everything the daemons write stays under the temporary folder; one OSD holds every copy.
  write_file(dir_ / "ceph.conf",
             "[global]\n"
             "fsid = " +
                 fsid +
                 "\n"
                 "mon host = v2:127.0.0.1:" +
                 std::to_string(mon_port_) +
                 "\n"
                 "mon initial members = a\n"
                 "public addr = 127.0.0.1\n"
                 "run dir = " +
                 d +
                 "/run\n"
                 "admin socket = " +
                 d +
                 "/run/$name.asok\n"
                 "log file = " +
                 d +
                 "/log/$name.log\n"
                 "mon data = " +
                 d +
                 "/mon/$cluster-$id\n"
                 "mgr data = " +
                 d +
                 "/mgr/$cluster-$id\n"
                 "osd data = " +
                 d +
                 "/osd/$cluster-$id\n"
                 "keyring = " +
                 d +
                 "/$name.keyring\n"
                 "osd pool default size = 1\n"
                 "osd pool default min size = 1\n"
                 "osd pool default pg num = 8\n"
                 "osd pool default pgp num = 8\n"
                 "osd pool default pg autoscale mode = off\n"
                 "mon allow pool size one = true\n"
                 // The store is a few MiB: a disk shared with other work may be fuller than the
                 // monitor's default 5 % floor and still hold it.
                 "mon data avail crit = 1\n"
                 "osd crush chooseleaf type = 0\n"
                 "auth allow insecure global id reclaim = true\n"
                 "[osd]\n"
                 "osd objectstore = bluestore\n"
                 "bluestore block create = true\n"
                 "bluestore block size = 8589934592\n"
                 "osd memory target = 1073741824\n"
                 "[client.rgw.a]\n"
                 "rgw frontends = beast endpoint=127.0.0.1:" +
                 std::to_string(port_) +
                 "\n"
                 "rgw data = " +
                 d + "/rgw\n");
  start_monitor();
  start_manager();
  start_osd();
  start_gateway();
  make_bucket();
  // Covers the whole start, from choosing ports to the finished bucket.
  startup_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs only after a complete start. If the constructor throws, the Process members end their
// daemons themselves, and dir_, declared before them, is removed last in both cases.
RgwServer::~RgwServer() {
  rgw_.stop();
  osd_.stop();
  mgr_.stop();
  mon_.stop();
}

// Built on the first call; concurrent first calls wait for it. If the constructor throws, the next
// call tries again from the beginning.
RgwServer& RgwServer::shared() {
  static RgwServer server;
  return server;
}

// Collects what the daemons logged before throwing, since the temporary folder and its logs vanish
// with the object. A daemon that has not logged yet is skipped.
void RgwServer::fail(const std::string& what) const {
  std::string logs;
  for (const char* name : {"mon.a", "osd.0", "client.rgw.a"}) {
    const fs::path log = dir_ / "log" / (std::string(name) + ".log");
    if (!fs::exists(log)) continue;
    std::string text = read_file(log);
    // Keeps the end of a long log, where the failure shows: of 5000 bytes, those from offset 3000
    // on.
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    logs += "\n--- " + std::string(name) + ":\n" + text;
  }
  throw std::runtime_error("radosgw test cluster: " + what + logs);
}

// Appends config, identity and keyring after the caller's arguments, so one helper serves both
// ceph and radosgw-admin. It needs the admin keyring and a listening monitor, so it works only
// once start_monitor is done.
std::string RgwServer::admin(const std::string& tool_and_args) const {
  bool ok = false;
  const std::string out = shell_output(tool_and_args + " -c '" + (dir_ / "ceph.conf").string() +
                                           "' -n client.admin -k '" + (dir_ / "client.admin.keyring").string() + "'",
                                       ok);
  if (!ok) fail(tool_and_args + ": " + out);
  return out;
}

void RgwServer::start_monitor() {
  const std::string d = dir_.path().string();
  const std::string conf = (dir_ / "ceph.conf").string();
  bool ok = false;
  // The admin key is imported into the monitor's keyring before --mkfs, so the new monitor knows
  // client.admin from its first start. The cd lets the relative file names land in the temporary
  // folder, and awk takes the third field of "fsid = ID".
  std::string out = shell_output(
      "cd '" + d +
          "' && ceph-authtool --create-keyring mon.keyring --gen-key -n mon. --cap mon 'allow *' >/dev/null && "
          "ceph-authtool --create-keyring client.admin.keyring --gen-key -n client.admin --cap mon 'allow *' "
          "--cap osd 'allow *' --cap mgr 'allow *' --cap mds 'allow *' >/dev/null && "
          "ceph-authtool mon.keyring --import-keyring client.admin.keyring >/dev/null && "
          "monmaptool --create --addv a '[v2:127.0.0.1:" +
          std::to_string(mon_port_) +
          "]' --fsid $(awk '/^fsid/{print $3}' ceph.conf) monmap >/dev/null && "
          "ceph-mon -c '" +
          conf + "' --mkfs -i a --monmap monmap --keyring mon.keyring",
      ok);
  if (!ok) fail("making the monitor: " + out);
  // With -f the daemon stays in the foreground, so mon_ holds the pid of the daemon itself and
  // stopping it works. The other daemons are started the same way.
  mon_ = Process::spawn({"ceph-mon", "-c", conf, "-f", "-i", "a"}, {}, dir_ / "log" / "mon.out");
  if (!wait_for_port(mon_port_, std::chrono::seconds(30))) fail("the monitor did not start");
}

void RgwServer::start_manager() {
  const std::string conf = (dir_ / "ceph.conf").string();
  // The keyring's file name matches "$name.keyring" in ceph.conf, which is how the daemon finds
  // its key.
  admin("ceph auth get-or-create mgr.a mon 'allow profile mgr' osd 'allow *' mds 'allow *' -o '" +
        (dir_ / "mgr.a.keyring").string() + "'");
  mgr_ = Process::spawn({"ceph-mgr", "-c", conf, "-f", "-i", "a"}, {}, dir_ / "log" / "mgr.out");
}

// Registers the OSD with the monitor, formats its store and starts it. The uuid and the secret
// must be the same in both places: the monitor gets them through "osd new", the daemon through its
// keyring and --osd-uuid.
void RgwServer::start_osd() {
  const std::string conf = (dir_ / "ceph.conf").string();
  bool ok = false;
  const std::string uuid = trimmed(shell_output("uuidgen", ok));
  const std::string secret = trimmed(shell_output("ceph-authtool --gen-print-key", ok));
  if (!ok) fail("ceph-authtool: " + secret);
  write_file(dir_ / "osd-secret.json", "{\"cephx_secret\": \"" + secret + "\"}");
  const std::string id = trimmed(admin("ceph osd new " + uuid + " -i '" + (dir_ / "osd-secret.json").string() + "'"));
  // A new cluster hands out id 0 first. The folder, keyring name and -i argument below are written
  // for 0, so another id must stop the start.
  if (id != "0") fail("ceph osd new answered " + id);
  fs::create_directories(dir_ / "osd" / "ceph-0");
  std::string out = shell_output("ceph-authtool --create-keyring '" + (dir_ / "osd.0.keyring").string() +
                                     "' --name osd.0 --add-key " + secret + " >/dev/null && ceph-osd -c '" + conf +
                                     "' -i 0 --mkfs --osd-uuid " + uuid,
                                 ok);
  if (!ok) fail("making the OSD: " + out);
  osd_ = Process::spawn({"ceph-osd", "-c", conf, "-f", "-i", "0"}, {}, dir_ / "log" / "osd.out");
  const bool up = wait_until(
      [&] {
        // A dead daemon ends the wait at once instead of using up the 90 seconds; the check after
        // the wait turns that into a failure.
        if (!osd_.running()) return true;
        bool fine = false;
        // Goes around admin(), which throws: while the cluster settles, a failing command just
        // means "not ready yet".
        const std::string stat = shell_output(
            "ceph osd stat -c '" + conf + "' -n client.admin -k '" + (dir_ / "client.admin.keyring").string() + "'",
            fine);
        return fine && stat.find("1 up") != std::string::npos;
      },
      std::chrono::seconds(90));
  if (!up || !osd_.running()) fail("the OSD did not come up");
}

void RgwServer::start_gateway() {
  const std::string conf = (dir_ / "ceph.conf").string();
  admin("ceph auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' -o '" +
        (dir_ / "client.rgw.a.keyring").string() + "'");
  rgw_ = Process::spawn({"radosgw", "-c", conf, "-f", "-n", "client.rgw.a"}, {}, dir_ / "log" / "rgw.out");
  // An open port alone is not enough: running() also makes sure that the gateway started here has
  // not exited.
  if (!wait_for_port(port_, std::chrono::seconds(90)) || !rgw_.running()) fail("radosgw did not start");
  // The user must exist before make_bucket, which signs with these same keys.
  admin(std::string("radosgw-admin user create --uid=varnel --display-name=varnel --access-key=") + ACCESS_KEY +
        " --secret-key=" + SECRET_KEY);
}

void RgwServer::make_bucket() const {
  namespace sigv4 = varnel_core::s3::sigv4;
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // One reading of the clock serves both the signature and the header; two readings could fall in
  // different seconds and the signature would not match.
  const std::string date = sigv4::amz_date(std::time(nullptr));
  sigv4::Request req{
      "PUT",
      "/" + sigv4::uri_encode(bucket_, false),
      {},
      {{"host", host}, {"x-amz-content-sha256", std::string(sigv4::EMPTY_PAYLOAD_HASH)}, {"x-amz-date", date}},
      std::string(sigv4::EMPTY_PAYLOAD_HASH)};
  const std::string auth = sigv4::authorization(req, {ACCESS_KEY, SECRET_KEY}, "us-east-1", date);
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = nullptr;
  // These must repeat the signed values exactly. CUSTOMREQUEST changes just the method word, so
  // curl adds no length for the empty body and it is given here.
  for (const std::string& h : {"x-amz-content-sha256: " + std::string(sigv4::EMPTY_PAYLOAD_HASH), "x-amz-date: " + date,
                               "Authorization: " + auth, std::string("Content-Length: 0")})
    headers = curl_slist_append(headers, h.c_str());
  const std::string url = "http://" + host + req.path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  std::string body;
  // The plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning n tells curl that all bytes were taken.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, n);
        return n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl does not copy the list, so it is freed after the transfer, and before fail() can throw.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK || status != 200) fail("making the bucket: " + std::to_string(status) + " " + body);
}

varnel_core::Credentials RgwServer::credentials() const {
  return loopback_s3_credentials(port_, ACCESS_KEY, SECRET_KEY, bucket_);
}

}  // namespace varnel_test
