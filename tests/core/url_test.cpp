#include "core/url.h"

#include <gtest/gtest.h>

namespace pelmoradin::url {
namespace {

TEST(UrlParse, AcceptedUrls) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://localhost:8443/version.json?v=41", "https", "localhost", 8443, "/version.json?v=41"},
      {"HTTPS://Example.com", "https", "Example.com", 443, "/"},
      {"http://h/a#frag", "http", "h", 80, "/a"},
      {"https://h?q=1", "https", "h", 443, "/?q=1"},
      {"https://user:pw@h:1/x", "https", "h", 1, "/x"},
      {"https://[::1]:9/x", "https", "::1", 9, "/x"},
  };
  for (const Case& c : cases) {
    Result<Url> u = Parse(c.in);
    ASSERT_FALSE(u.err) << c.in << ": " << u.err.text;
    EXPECT_EQ(u.value().scheme, c.scheme);
    EXPECT_EQ(u.value().host, c.host);
    EXPECT_EQ(u.value().port, c.port);
    EXPECT_EQ(u.value().path, c.path);
  }
}

TEST(UrlParse, ErrorTexts) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", R"(Get "": unsupported protocol scheme "")"},
      {"/relative", R"(Get "/relative": unsupported protocol scheme "")"},
      {"ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"https:opaque", R"(Get "https:opaque": http: no Host in request URL)"},
      {"https:///x", R"(Get "https:///x": http: no Host in request URL)"},
      {"https://a b/", R"(parse "https://a b/": invalid character " " in host name)"},
      {"https://h:x/", R"(parse "https://h:x/": invalid port ":x" after host)"},
      {"https://h:99999/", R"(parse "https://h:99999/": invalid port ":99999" after host)"},
      {"https://h/\n", "parse \"https://h/\n\": net/url: invalid control character in URL"},
      {R"(https://h/"q")", nullptr},
  };
  for (const Case& c : cases) {
    Result<Url> u = Parse(c.in);
    if (c.error == nullptr) {
      EXPECT_FALSE(u.err) << c.in;
      continue;
    }
    EXPECT_EQ(u.err.text, c.error) << c.in;
  }
}

TEST(UrlParse, OnlyHttpsIsFetched) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://h/x", nullptr},
      {"HTTPS://h/x", nullptr},
      {"http://h/x", R"(Get "http://h/x": unsupported protocol scheme "http": only https is allowed)"},
      {"HTTP://h:443/x", R"(Get "HTTP://h:443/x": unsupported protocol scheme "http": only https is allowed)"},
      // Errors of the URL itself come first, as before.
      {"ftp://h/x", R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseHttps(c.in);
    if (c.error == nullptr) {
      EXPECT_FALSE(u.err) << c.in << ": " << u.err.text;
    } else {
      EXPECT_EQ(u.err.text, c.error) << c.in;
    }
  }
}

TEST(UrlResolve, RedirectTargets) {
  const char* base = "https://h:1/a/b/c?q=1";
  struct Case {
    const char* location;
    const char* out;
  } cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other/y", "https://other/y"},
      {"/root", "https://h:1/root"},
      {"sib", "https://h:1/a/b/sib"},
      {"../up?z=2", "https://h:1/a/up?z=2"},
      {"./", "https://h:1/a/b/"},
      {"?only", "https://h:1/a/b/c?only"},
      {"/redirect/0/302", "https://h:1/redirect/0/302"},
      {"x#frag", "https://h:1/a/b/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(base, c.location), c.out) << c.location;
  EXPECT_EQ(Resolve("https://h", "x"), "https://h/x");
}

TEST(UrlProxy, Selection) {
  const Url https{"https", "updates.example.com", 443, "/"};
  const Url http{"http", "updates.example.com", 80, "/"};
  struct Case {
    const Url* target;
    const char* httpProxy;
    const char* httpsProxy;
    const char* noProxy;
    const char* proxy;
  } cases[] = {
      {&https, "", "http://p:3128", "", "p:3128"},
      {&https, "http://p:3128", "", "", ""},  // an https URL uses only the HTTPS proxy
      {&http, "p:8080", "q:1", "", "p:8080"},
      {&https, "", "HTTP://p:3128/", "", "p:3128"},
      {&https, "", "http://p:3128/ignored/path", "", "p:3128"},
      {&https, "", "p:1", "*", ""},
      {&https, "", "p:1", "example.com", ""},          // sub-domains too
      {&https, "", "p:1", ".example.com", ""},
      {&https, "", "p:1", "other.com, updates.example.com", ""},
      {&https, "", "p:1", "ample.com", "p:1"},         // not a sub-domain
      {&https, "", "p:1", "example.com:8443", "p:1"},  // another port
      {&https, "", "p:1", "example.com:443", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> proxy = ProxyFor(*c.target, c.httpProxy, c.httpsProxy, c.noProxy);
    ASSERT_FALSE(proxy.err) << proxy.err.text;
    EXPECT_EQ(proxy.value(), c.proxy) << c.httpProxy << "|" << c.httpsProxy << "|" << c.noProxy;
  }
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_EQ(ProxyFor(Url{"https", host, 443, "/"}, "p:1", "p:1", "").value(), "") << host;
  }
  const Url ip{"https", "10.1.2.3", 443, "/"};
  EXPECT_EQ(ProxyFor(ip, "", "p:1", "10.0.0.0/8").value(), "");
  EXPECT_EQ(ProxyFor(ip, "", "p:1", "10.1.2.3").value(), "");
  EXPECT_EQ(ProxyFor(ip, "", "p:1", "192.168.0.0/16").value(), "p:1");
}

// A setting the launcher would not honour as written is refused, not
// quietly cut down to its address: for every target, since the setting is
// wrong whichever hosts it would be used for.
TEST(UrlProxy, OtherSchemesAndCredentialsAreRefused) {
  const Url remote{"https", "updates.example.com", 443, "/"};
  const Url loopback{"https", "localhost", 443, "/"};
  for (const char* setting : {"https://p:3128", "socks5://p:1080", "socks://p:1", "ftp://p:21",
                              "http://user:pw@p:3128/", "user@p:3128", "http://", "://p:1"}) {
    for (const Url* target : {&remote, &loopback}) {
      Result<std::string> proxy = ProxyFor(*target, "", setting, "*");
      EXPECT_TRUE(proxy.err) << setting;
      EXPECT_EQ(proxy.err.text, "proxy recusado: só http://host:porta, sem usuário e senha")
          << setting;
      EXPECT_EQ(proxy.err.code, kProxyRefused) << setting;
    }
  }
  // Only the variable of the target's scheme is looked at.
  EXPECT_EQ(ProxyFor(remote, "socks5://p:1", "", "").value(), "");
}

// The shared table of origins (tests/core/update_server_origins.txt, also
// run through the CMake check of PELMORADIN_UPDATE_SERVER): every line
// accepted or refused as it says.
TEST(CheckUpdateServerOrigin, SharedTable) {
  const std::string table =
#include "update_server_origins.inc"
      ;
  int cases = 0;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string expected = line.substr(0, tab);
    const std::string text = line.substr(tab + 1);
    ASSERT_TRUE(expected == "accept" || expected == "refuse") << line;
    const Error err = CheckUpdateServerOrigin(text);
    EXPECT_EQ(!err, expected == "accept") << "'" << text << "': " << err.text;
    ++cases;
  }
  EXPECT_GE(cases, 40);
}

TEST(CheckUpdateServerOrigin, SaysWhy) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"http://h", "must begin with https:// (the launcher fetches over HTTPS only)"},
      {"HTTPS://h", "must be written in lower case"},
      {"https://H", "must be written in lower case"},
      {"https://h/", "must be an origin, without a path (not even a trailing /), a query or a "
                     "fragment: the launcher appends /version.json?v=N to it"},
      {"https://u:p@h", "must not carry credentials (user:password@): they would be written "
                        "into every item URL"},
      {"https://a..b", "the host must be a name of lower-case letters, digits, dots and inner "
                       "hyphens, or an IPv6 address in brackets"},
      {"https://h:0", "the port must be a number from 1 to 65535 without a leading zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckUpdateServerOrigin(c.text).text, c.reason) << c.text;
}

}  // namespace
}  // namespace pelmoradin::url
