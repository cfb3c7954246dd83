/*
 * Runs relyingPartyFromUrl() over two tables of URLs, one accepted and one refused. The first test
 * compares the RP ID, the origin and the default name. The second compares the whole error text
 * and its kind, so a reworded message has to be changed here as well.
 */
#include "webauthn/relying_party.h"

#include <gtest/gtest.h>

namespace vorby::webauthn {
namespace {

// In the row with ":443/base/path?x=1" the authority ends at the slash, leaving
// "hub.example.org:443"; 443 is the default for https, so the origin carries no port. Port 7700 on
// localhost is no default and stays in the origin, but not in the ID.
TEST(RelyingParty, FromTheHubsUrl) {
  struct Case {
    const char* url;
    const char* id;
    const char* origin;
  } cases[] = {
      {"https://hub.example.org", "hub.example.org", "https://hub.example.org"},
      {"https://Hub.Example.ORG/", "hub.example.org", "https://hub.example.org"},
      {"https://hub.example.org:443/base/path?x=1", "hub.example.org", "https://hub.example.org"},
      {"https://hub.example.org:8443", "hub.example.org", "https://hub.example.org:8443"},
      {"HTTPS://hub.example.org", "hub.example.org", "https://hub.example.org"},
      {"http://localhost:7700", "localhost", "http://localhost:7700"},
      {"http://localhost:80/", "localhost", "http://localhost"},
      {"http://hub.localhost:9000", "hub.localhost", "http://hub.localhost:9000"},
      {"https://localhost", "localhost", "https://localhost"},
  };
  for (const auto& c : cases) {
    auto rp = relyingPartyFromUrl(c.url);
    // Stops the test before rp-> is used on a result that holds an error.
    ASSERT_TRUE(rp) << c.url << ": " << rp.error().message;
    EXPECT_EQ(rp->id, c.id) << c.url;
    EXPECT_EQ(rp->origin, c.origin) << c.url;
    EXPECT_EQ(rp->name, "vorby");
  }
}

TEST(RelyingParty, RefusesWhatBrowsersRefuse) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://10.0.0.1:8443",
       "passkeys: https://10.0.0.1:8443 has an IP address as its host, which browsers refuse as a "
       "relying party "
       "ID: use a host name (localhost on this machine)"},
      {"http://127.0.0.1:7700",
       "passkeys: http://127.0.0.1:7700 has an IP address as its host, which browsers refuse as a "
       "relying party "
       "ID: use a host name (localhost on this machine)"},
      {"http://[::1]:7700",
       "passkeys: http://[::1]:7700 has an IP address as its host, which browsers refuse as a "
       "relying party ID: "
       "use a host name (localhost on this machine)"},
      {"https://0x7f.1",
       "passkeys: https://0x7f.1 has an IP address as its host, which browsers refuse as a relying "
       "party ID: "
       "use a host name (localhost on this machine)"},
      {"https://hub.example.123",
       "passkeys: https://hub.example.123 has an IP address as its host, which browsers refuse as "
       "a relying "
       "party ID: use a host name (localhost on this machine)"},
      {"http://hub.example.org",
       "passkeys: http:// needs the host localhost; other hosts need https, as browsers offer "
       "passkeys only there"},
      {"hub.example.org", "passkeys: not a URL: hub.example.org"},
      {"ftp://hub.example.org", "passkeys: ftp://hub.example.org is neither https nor http"},
      {"https://user@hub.example.org",
       "passkeys: https://user@hub.example.org carries a user name"},
      {"https://hub.example.org:0", "passkeys: https://hub.example.org:0 has no valid port"},
      {"https://hub.example.org:99999",
       "passkeys: https://hub.example.org:99999 has no valid port"},
      {"https://hub.example.org:", "passkeys: https://hub.example.org: has no valid port"},
      {"https://", "passkeys: https:// has no valid host name (use its ASCII form)"},
      {"https://hub..org",
       "passkeys: https://hub..org has no valid host name (use its ASCII form)"},
      {"https://hüb.example.org",
       "passkeys: https://hüb.example.org has no valid host name (use its ASCII form)"},
  };
  for (const auto& c : cases) {
    auto rp = relyingPartyFromUrl(c.url);
    ASSERT_FALSE(rp) << c.url;
    // The text includes the "passkeys: " prefix, so this also covers the wrapping of parse()'s
    // error; the next line checks that the kind survives it.
    EXPECT_EQ(rp.error().message, c.error);
    EXPECT_EQ(rp.error().kind, ErrorKind::invalid);
  }
}

}  // namespace
}  // namespace vorby::webauthn
