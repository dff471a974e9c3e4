// Web addresses as a browser reads them: our parser beside Node's WHATWG URL implementation on
// one table of inputs (host forms, numbers, international names, ports, odd characters), so
// the host a webhook target is judged by is the host any client would connect to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrap/url.hpp"

namespace corvantis::bootstrap {
namespace url_test {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One line per input: "ERR", or the scheme, the host, the explicit port ("-" for none) and,
// for special schemes, the serialisation without the fragment.
constexpr const char* kNodeScript = R"JS(
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
const special = new Set(['http', 'https', 'ws', 'wss', 'ftp']);
const out = [];
for (const line of lines) {
  let u;
  try { u = new URL(JSON.parse(line)); } catch (e) { out.push('ERR'); continue; }
  const scheme = u.protocol.slice(0, -1);
  u.hash = '';
  const href = special.has(scheme) ? ' ' + u.href : '';
  out.push('OK ' + scheme + ' ' + (u.hostname || '-') + ' ' + (u.port || '-') + href);
}
process.stdout.write(out.join('\n') + '\n');
)JS";

std::vector<std::string> run_node(const std::vector<std::string>& inputs) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto stem = "web-url-" + std::to_string(::getpid());
  const auto script = dir / (stem + ".js");
  const auto input = dir / (stem + ".jsonl");
  std::ofstream(script) << kNodeScript;
  {
    std::ofstream in(input, std::ios::binary);
    for (const auto& i : inputs) in << json_string(i) << "\n";
  }
  std::vector<std::string> lines;
  if (FILE* p = ::popen(("/usr/bin/node " + script.string() + " < " + input.string()).c_str(), "r")) {
    std::string cur;
    for (int ch; (ch = std::fgetc(p)) != EOF;) {
      if (ch == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(ch);
      }
    }
    ::pclose(p);
  }
  std::filesystem::remove(script);
  std::filesystem::remove(input);
  return lines;
}

std::string ours(const std::string& input) {
  auto u = WebUrl::parse(input);
  if (!u) return "ERR";
  std::string out = "OK " + u->scheme() + " " + (u->host() && !u->host()->text.empty() ? u->host()->text : "-") +
                    " " + (u->port() ? std::to_string(*u->port()) : "-");
  if (u->is_special()) out += " " + u->serialize();
  return out;
}

TEST(WebUrl, AgreesWithNodeUrl) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/node"))
      << "node is needed as the reference URL implementation (scripts/setup installs it)";
  const std::vector<std::string> inputs = {
      // IPv4 in every form a browser takes, and numbers that are not addresses.
      "http://127.0.0.1/", "http://127.1/", "http://127.0.1/", "http://2130706433/", "http://0x7f000001/",
      "http://0x7f.1/", "http://0177.0.0.1/", "http://0177.1/", "http://0x7F.0X0.0.01/", "http://127.0.0.1./",
      "http://4294967295/", "http://4294967296/", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://1.2.3/",
      "http://0x/", "http://0xg/", "http://09/", "http://1.2.3.09/", "http://1.2.3.4x/", "http://999999999999/",
      "http://1..2/", "http://.1.2.3/", "http://0/", "http://0.0.0.0/", "http://10.0.0.1:8080/x",
      // IPv6, compressed and embedded IPv4.
      "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/",
      "http://[::127.0.0.1]/", "http://[64:ff9b::10.0.0.1]/", "http://[2002:a00:1::]/", "http://[1:0:0:2::3:0]/",
      "http://[1::2:0:0:3]/", "http://[FE80::1]/", "http://[::1/", "http://[::1]x/", "http://[::1%25eth0]/",
      "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3]/", "http://[:1]/", "http://[1:::2]/", "http://[]/",
      // Names: case, international, punycode, forbidden and dropped characters.
      "https://Hooks.Example.ORG/", "https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/",
      "https://\xE6\x97\xA5\xE6\x9C\xAC.jp/", "https://xn--/", "https://a..b/", "https://localhost./",
      "https://LOCALHOST/", "https://ex%41mple.com/", "https://ex%2Fample.com/", "https://a b.example/",
      "https://a<b.example/", "https://a^b/", "https://a|b/", "https://a%00b/", "https://\xEF\xBC\xA1.example/",
      "https://a\xC2\xAD" "b.example/", "https://ex\tample.com/", "https://example.com\n/", "  https://example.com/  ",
      "https://a.b.c.1/", "https://a.0x1/", "https://foo.09/", "https://1.2.3.4.example/",
      // Ports, credentials, schemes, paths and what stays out of the host.
      "http://example.com:80/", "https://example.com:443/", "http://example.com:443/", "http://example.com:0/",
      "http://example.com:65535/", "http://example.com:65536/", "http://example.com:8x/", "http://example.com:/",
      "http://user:pa%20ss@example.com/", "http://@example.com/", "http://a@b@example.com/",
      "HTTP://EXAMPLE.COM/A/../B/./C", "http:\\\\example.com\\p\\q", "http:example.com/p", "http:/example.com/",
      "http:///example.com/", "https://example.com/x y?q=a b#frag", "https://example.com?q", "https://example.com#f",
      "ftp://example.com/", "ws://example.com/", "wss://example.com:443/", "http://", "https://:443/",
      "example.com/hook", "//example.com/", "/relative", "ftp:/x", "javascript:alert(1)", "mailto:a@example.com",
      "file:///etc/passwd", "gopher://example.com/", "http://ex ample.com/", "http://example.com:8080:90/",
  };
  const auto reference = run_node(inputs);
  ASSERT_EQ(reference.size(), inputs.size()) << "node did not answer every case";
  int refused = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(ours(inputs[i]), reference[i]) << json_string(inputs[i]);
    refused += reference[i] == "ERR" ? 1 : 0;
  }
  // The table reaches both outcomes in numbers.
  EXPECT_GT(refused, 15);
  EXPECT_GT(static_cast<int>(inputs.size()) - refused, 40);
}

}  // namespace url_test
}  // namespace corvantis::bootstrap
