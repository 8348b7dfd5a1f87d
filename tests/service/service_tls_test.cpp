// HTTPS with a certificate and key given at start: clients that trust the
// certificate get answers, clients that do not are refused by their own
// verification.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace nuvari::service::testing {
namespace {

// A non-loopback IPv4 address of this machine, or "" when it has none.
std::string externalAddress() {
  // On success the list belongs to this function until freeifaddrs; after a failed call there is
  // nothing to free, so returning at once is enough.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  // The loop stops at the first address found, because out is then no longer empty.
  for (ifaddrs* a = list; a && out.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // The zero fill means that a failed conversion leaves an empty text, and the loop then moves
    // on to the next interface.
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

// Writes a fresh self-signed certificate for 127.0.0.1 (and extraIp) and its key as PEM.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath, const std::string& extraIp = "") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Either allocation may fail. The steps below are then skipped, and the two free calls at the
  // end accept null.
  bool ok = key && cert;
  if (ok) {
    // The version field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts a minute in the past, so a small clock difference cannot make the
    // certificate not yet valid; it ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. The name is
    // copied, so this has to follow the added CN entry.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::string sanText = "IP:127.0.0.1" + (extraIp.empty() ? std::string() : ",IP:" + extraIp);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, sanText.c_str());
    // The certificate takes a copy of the extension, so san is freed here whether or not adding it
    // worked.
    ok = san && X509_add_ext(cert, san, -1) == 1;
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above. The call returns
    // the signature's length, hence the test for a positive value.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    // No cipher and no password are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Each file is closed separately, since one may have opened when the other did not.
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

TEST(ServiceTlsTest, ServesHttpsWithTheGivenCertificate) {
  const std::string base = ::testing::TempDir() + "/svc-tls-" + std::to_string(getpid());
  const std::string certPath = base + ".crt", keyPath = base + ".key";
  ASSERT_TRUE(writeSelfSigned(certPath, keyPath));

  ServiceSettings settings;
  settings.binary = NUVARI_SERVICE_BINARY;
  settings.accounts = {{kKey, kSecret, false}};
  settings.tlsCert = certPath;
  settings.tlsKey = keyPath;
  // The certificate is its own issuer, so the same file also serves as the authority a client has
  // to trust.
  settings.caFile = certPath;
  ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();
  EXPECT_EQ(svc.mainBase().rfind("https://127.0.0.1:", 0), 0u);

  const std::string target = pathOf(svc.mainBase()) + "start?" +
                             signedQuery(common({{"s", "S"}, {"k", "Z"}, {"u", "U"}}), kSecret);
  httplib::Client trusting(svc.origin());
  trusting.set_ca_cert_path(certPath.c_str());
  auto res = trusting.Post(target.c_str(), "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(answerOf(res)["status"], "ok");

  httplib::Client untrusting(svc.origin());
  untrusting.set_ca_cert_path("/nonexistent-ca.pem");
  EXPECT_FALSE(untrusting.Post(target.c_str(), "{}", "application/json"));

  // The control API works over the same TLS listener.
  json recs = svc.requests("start");
  // There is one record only: the untrusting client gave up during its own certificate check,
  // before it sent an HTTP request.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["verdict"], "accepted");
  EXPECT_TRUE(svc.stop());
  std::remove(certPath.c_str());
  std::remove(keyPath.c_str());
}

TEST(ServiceTlsTest, HandshakeTrickledInIsCutAtTheRequestTimeout) {
  // Both workers held by clients that send a TLS hello a byte at a time and
  // never finish it: the handshakes end at the request timeout, and the
  // service then serves a real client.
  const std::string base = ::testing::TempDir() + "/svc-tls-slow-" + std::to_string(getpid());
  const std::string certPath = base + ".crt", keyPath = base + ".key";
  ASSERT_TRUE(writeSelfSigned(certPath, keyPath));
  ServiceSettings settings;
  settings.binary = NUVARI_SERVICE_BINARY;
  settings.accounts = {{kKey, kSecret, false}};
  settings.tlsCert = certPath;
  settings.tlsKey = keyPath;
  settings.caFile = certPath;
  // Two workers match the two slow clients exactly, so no worker is free until a handshake is cut
  // after 300 ms.
  settings.extraArgs = {"--threads", "2", "--request-timeout", "300"};
  ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();
  // A handshake record announcing 16 KiB, then its bytes one by one.
  const std::string hello("\x16\x03\x01\x40\x00\x01", 6);
  // Each thread writes only its own element, and both are read after the joins, so no lock is
  // needed.
  bool closed[2] = {};
  std::vector<std::thread> clients;
  // The index is captured by value because the loop changes it. The rest is captured by reference
  // and outlives the threads, which are joined below.
  for (int i = 0; i < 2; ++i) clients.emplace_back([&, i] { trickle(svc.port(), hello, 'a', &closed[i]); });
  for (auto& t : clients) t.join();
  EXPECT_TRUE(closed[0]);
  EXPECT_TRUE(closed[1]);
  httplib::Client trusting(svc.origin());
  trusting.set_ca_cert_path(certPath.c_str());
  // This request needs a worker of its own, so an answer shows that a held one was released.
  auto res = trusting.Get("/control/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(svc.stop());
  std::remove(certPath.c_str());
  std::remove(keyPath.c_str());
}

TEST(ServiceTlsTest, ControlApiAnswersLoopbackClientsOnly) {
  const std::string ip = externalAddress();
  // A machine with only a loopback interface cannot play the outside client, so the test is
  // skipped there and does not fail.
  if (ip.empty()) GTEST_SKIP() << "no non-loopback address to connect from";
  const std::string base = ::testing::TempDir() + "/svc-tls-ext-" + std::to_string(getpid());
  const std::string certPath = base + ".crt", keyPath = base + ".key";
  // The outside client connects by this address. Without it in the certificate the connection
  // would fail in the TLS check and never get as far as the 403.
  ASSERT_TRUE(writeSelfSigned(certPath, keyPath, ip));
  ServiceSettings settings;
  settings.binary = NUVARI_SERVICE_BINARY;
  settings.accounts = {{kKey, kSecret, false}};
  settings.tlsCert = certPath;
  settings.tlsKey = keyPath;
  settings.caFile = certPath;
  settings.extraArgs = {"--listen", "0.0.0.0:0"};
  ServiceProcess svc(settings);
  ASSERT_TRUE(svc.running()) << svc.error();

  httplib::Client outside("https://" + ip + ":" + std::to_string(svc.port()));
  outside.set_ca_cert_path(certPath.c_str());
  auto refused = outside.Get("/control/requests");
  // The refusal has to be an HTTP answer, so a result must arrive before its status is looked at.
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 403);
  // The API itself answers from anywhere; the control API from loopback only.
  const std::string target = "/main/api/v1/start?" + signedQuery(common({{"s", "S"}, {"k", "Z"}, {"u", "U"}}), kSecret);
  auto api = outside.Post(target.c_str(), "{}", "application/json");
  ASSERT_TRUE(api);
  EXPECT_EQ(answerOf(api)["status"], "ok");
  // The one record is the start request sent from outside; the refused control call is not among
  // the start requests.
  EXPECT_EQ(svc.requests("start").size(), 1u);  // over 127.0.0.1
  EXPECT_TRUE(svc.stop());
  std::remove(certPath.c_str());
  std::remove(keyPath.c_str());
}

}  // namespace
}  // namespace nuvari::service::testing
