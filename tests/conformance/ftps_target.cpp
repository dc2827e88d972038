// The FTPS transport (explicit TLS on control and data connections) in the contract suite, with a
// certificate made for the test and trusted through the default trust-store lookup: vsftpd,
// proftpd with TLS 1.3 and with TLS 1.2 only (both requiring data connections to resume the control
// connection's session), and pure-ftpd.
#include "conformance/target.hpp"
#include "support/ftp_server.hpp"

namespace varnel_test {

std::unique_ptr<Target> make_ftps_target(FtpServer::Kind kind, bool tls12);

namespace {
const bool registered = register_target("ftps", [] { return make_ftps_target(FtpServer::Kind::Vsftpd, false); });
const bool registered_proftpd =
    register_target("ftps_proftpd", [] { return make_ftps_target(FtpServer::Kind::Proftpd, false); });
const bool registered_proftpd_tls12 =
    register_target("ftps_proftpd_tls12", [] { return make_ftps_target(FtpServer::Kind::Proftpd, true); });
const bool registered_pureftpd =
    register_target("ftps_pureftpd", [] { return make_ftps_target(FtpServer::Kind::PureFtpd, false); });
}  // namespace

}  // namespace varnel_test
