#include "services/velto-layers/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace veltolayers {
namespace {

using namespace std::string_view_literals;

// What a stand-in service answers for a request that passed ParseRequest:
// enough of each typed field in the answer to show it was read right.
std::string StandIn(const std::string& line) {
  auto r = ParseRequest(line);
  if (!r) return EncodeAnswer(r.error());
  Json::Object o;
  switch (r->op) {
    case Op::kPrepare:
      o = {{"target", "T:" + r->mac + ":" + r->image}};
      break;
    case Op::kInfo:
      o = {{"disk", Json::Object{{"mac", r->mac}}}};
      break;
    case Op::kPolicy:
      o = {{"policy", std::string(PolicyName(r->policy))}};
      break;
    case Op::kReset:
      o = {{"reset", r->mac}};
      break;
    case Op::kPublish:
      o = {{"publish", Json::Array{r->image, r->name}}};
      break;
    case Op::kForget:
      break;
  }
  o.emplace_back("ok", true);
  return EncodeJson(o) + "\n";
}

struct Case {
  std::string_view line;
  std::string_view answer;
};

// Request lines and the answer bytes the service has always given them (the
// stand-in's for the lines that pass): odd JSON, lone surrogates escaped and
// encoded, numbers of every form, spellings of a MAC, every op's own
// checks, the escaping of the answer, and lines in UTF-16 and UTF-32.
// clang-format off
const Case kCases[] = {
    {"{\"op\":\"info\",\"mac\":\"52:54:00:C0:FF:0A\",\"x\":1e400}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52-54-00-c0-ff-0a\",\"x\":[NaN,Infinity,-Infinity]}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"\\ud800\"}\n"sv,
     "{\"error\":\"unknown op '?'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"\xef\xbb\xbf{\"op\":\"zz\"}\n"sv,
     "{\"error\":\"unknown op 'zz'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"\xed\xa0\x80\"}\n"sv,
     "{\"error\":\"unknown op '?'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"a\",\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\"}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"\\u00e9\\u0000\\u200b\\ud83d\\ude00<>&\\\"\\\\\\n\\u007fxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}\n"sv,
     "{\"error\":\"unknown op '\\u00e9??\\ud83d\\ude00\\u003c\\u003e\\u0026\\\"\\\\??xxxxxxxxxxxxxxxxxxxxxxxxxxxxx'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"[1]\n"sv,
     "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":1}\n"sv,
     "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{}\n"sv,
     "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"not json\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\"}\n"sv,
     "{\"error\":\"the request needs a client MAC address\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\\n\"}\n"sv,
     "{\"error\":\"the request needs a client MAC address\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\"}\n"sv,
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\"}\n"sv,
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"a\\u0000b\"}\n"sv,
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win\\udc00\\u0085\\u00e9<\"}\n"sv,
     "{\"error\":\"image 'win??\\u00e9\\u003c' cannot be served: the name is not valid text\",\"kind\":\"image\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win10\"}\n"sv,
     "{\"ok\":true,\"target\":\"T:52:54:00:c0:ff:0a:win10\"}\n"sv},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud800\",\"name\":\"\\udfff\"}\n"sv,
     "{\"error\":\"the image name is not a text of letters, digits, dot and dash\",\"kind\":\"name\",\"ok\":false}\n"sv},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud800\",\"name\":\"ok\"}\n"sv,
     "{\"error\":\"image '?' cannot be served: the name is not valid text\",\"kind\":\"image\",\"ok\":false}\n"sv},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\",\"policy\":\"Keep\"}\n"sv,
     "{\"error\":\"the policy must be 'keep', 'reset' or 'default'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\"}\n"sv,
     "{\"error\":\"the policy must be 'keep', 'reset' or 'default'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\",\"policy\":\"default\"}\n"sv,
     "{\"ok\":true,\"policy\":\"default\"}\n"sv},
    {"{\"op\":\"forget\",\"mac\":\"52:54:00:c0:ff:0a\"} \x0d\n"sv,
     "{\"ok\":true}\n"sv},
    {"{\"op\":\"forget\",\"mac\":\"52:54:00:c0:ff:0a\"}{}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":01}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-NaN}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xff\"}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xc0\x80\"}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\x09\"}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1.5.3}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1E+2}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":true,\"y\":null,\"z\":{\"a\":[false]}}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"\\u0048\\u0065llo \\U0001\"}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"  {\"op\" : \"info\" , \"mac\" : \"52:54:00:c0:ff:0a\"}  \n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud83d\\ude00-\\ud83d\"}\n"sv,
     "{\"error\":\"image '\\ud83d\\ude00-?' cannot be served: the name is not valid text\",\"kind\":\"image\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":NaNa}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"reset\",\"mac\":\"52:54:00:c0:ff:0a\",\"mac\":\"nope\"}\n"sv,
     "{\"error\":\"the request needs a client MAC address\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":7}\n"sv,
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win10\",\"name\":7}\n"sv,
     "{\"error\":\"the image name is not a text of letters, digits, dot and dash\",\"kind\":\"name\",\"ok\":false}\n"sv},
    {"{\"op\":\"\\u2028\\u00a0 x\"}\n"sv,
     "{\"error\":\"unknown op '?? x'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xed\xbf\xbf\xed\xa0\x80\"}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"a\xed\xa0\x80" "b\"}\n"sv,
     "{\"error\":\"image 'a?b' cannot be served: the name is not valid text\",\"kind\":\"image\",\"ok\":false}\n"sv},
    {"\"x\"\n"sv,
     "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-0.0e-0}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"\\ud800\\ud800\\udc00\"}\n"sv,
     "{\"error\":\"unknown op '?\\ud800\\udc00'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"\x00{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00i\x00n\x00" "f\x00o\x00\"\x00,\x00\"\x00m\x00" "a\x00" "c\x00\"\x00:\x00\"\x00" "5\x00" "2\x00:\x00" "5\x00" "4\x00:\x00" "0\x00" "0\x00:\x00" "c\x00" "0\x00:\x00" "f\x00" "f\x00:\x00" "0\x00" "a\x00\"\x00}\x00\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"\x00\x00\x00{\x00\x00\x00\"\x00\x00\x00o\x00\x00\x00p\x00\x00\x00\"\x00\x00\x00:\x00\x00\x00\"\x00\x00\x00i\x00\x00\x00n\x00\x00\x00" "f\x00\x00\x00o\x00\x00\x00\"\x00\x00\x00,\x00\x00\x00\"\x00\x00\x00m\x00\x00\x00" "a\x00\x00\x00" "c\x00\x00\x00\"\x00\x00\x00:\x00\x00\x00\"\x00\x00\x00" "5\x00\x00\x00" "2\x00\x00\x00:\x00\x00\x00" "5\x00\x00\x00" "4\x00\x00\x00:\x00\x00\x00" "0\x00\x00\x00" "0\x00\x00\x00:\x00\x00\x00" "c\x00\x00\x00" "0\x00\x00\x00:\x00\x00\x00" "f\x00\x00\x00" "f\x00\x00\x00:\x00\x00\x00" "0\x00\x00\x00" "a\x00\x00\x00\"\x00\x00\x00}\x00\x00\x00\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"\xff\xfe{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00i\x00n\x00" "f\x00o\x00\"\x00,\x00\"\x00m\x00" "a\x00" "c\x00\"\x00:\x00\"\x00" "5\x00" "2\x00:\x00" "5\x00" "4\x00:\x00" "0\x00" "0\x00:\x00" "c\x00" "0\x00:\x00" "f\x00" "f\x00:\x00" "0\x00" "a\x00\"\x00}\x00\n\x00"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"\xff\xfe\x00\x00{\x00\x00\x00\"\x00\x00\x00o\x00\x00\x00p\x00\x00\x00\"\x00\x00\x00:\x00\x00\x00\"\x00\x00\x00i\x00\x00\x00n\x00\x00\x00" "f\x00\x00\x00o\x00\x00\x00\"\x00\x00\x00,\x00\x00\x00\"\x00\x00\x00m\x00\x00\x00" "a\x00\x00\x00" "c\x00\x00\x00\"\x00\x00\x00:\x00\x00\x00\"\x00\x00\x00" "5\x00\x00\x00" "2\x00\x00\x00:\x00\x00\x00" "5\x00\x00\x00" "4\x00\x00\x00:\x00\x00\x00" "0\x00\x00\x00" "0\x00\x00\x00:\x00\x00\x00" "c\x00\x00\x00" "0\x00\x00\x00:\x00\x00\x00" "f\x00\x00\x00" "f\x00\x00\x00:\x00\x00\x00" "0\x00\x00\x00" "a\x00\x00\x00\"\x00\x00\x00}\x00\x00\x00\n\x00\x00\x00"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"\x00{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00\\\x00u\x00" "d\x00" "8\x00" "3\x00" "d\x00\\\x00u\x00" "d\x00" "e\x00" "0\x00" "0\x00x\x00\"\x00}\x00\n"sv,
     "{\"error\":\"unknown op '\\ud83d\\ude00x'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00\\\x00u\x00" "d\x00" "8\x00" "3\x00" "d\x00\\\x00u\x00" "d\x00" "e\x00" "0\x00" "0\x00x\x00\"\x00}\x00\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00i\x00n\x00" "f\x00o\x00\"\x00,\x00\"\x00m\x00" "a\x00" "c\x00\"\x00:\x00\"\x00" "5\x00" "2\x00:\x00" "5\x00" "4\x00:\x00" "0\x00" "0\x00:\x00" "c\x00" "0\x00:\x00" "f\x00" "f\x00:\x00" "0\x00" "a\x00\"\x00}\x00\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00i\x00n\x00" "f\x00o\x00\"\x00,\x00\"\x00m\x00" "a\x00" "c\x00\"\x00:\x00\"\x00" "5\x00" "2\x00:\x00" "5\x00" "4\x00:\x00" "0\x00" "0\x00:\x00" "c\x00" "0\x00:\x00" "f\x00" "f\x00:\x00" "0\x00" "a\x00\"\x00}\x00"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"\x00{\x00\"\x00o\x00p\x00\"\x00:\x00\"\x00p\x00r\x00" "e\x00p\x00" "a\x00r\x00" "e\x00\"\x00,\x00\"\x00m\x00" "a\x00" "c\x00\"\x00:\x00\"\x00" "5\x00" "2\x00:\x00" "5\x00" "4\x00:\x00" "0\x00" "0\x00:\x00" "c\x00" "0\x00:\x00" "f\x00" "f\x00:\x00" "0\x00" "a\x00\"\x00,\x00\"\x00i\x00m\x00" "a\x00g\x00" "e\x00\"\x00:\x00\"\x00" "a\xd8\x00\x00\"\x00}\x00\n"sv,
     "{\"error\":\"image 'a?' cannot be served: the name is not valid text\",\"kind\":\"image\",\"ok\":false}\n"sv},
    {"{\x00\x00\x00\"\x00\x00\x00o\x00\x00\x00p\x00\x00\x00\"\x00\x00\x00:\x00\x00\x00\"\x00\x00\x00x\x00\x00\x00\"\x00\x00\x00}\x00\x00\x00"sv,
     "{\"error\":\"unknown op 'x'\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"x\"}\x00\x00\x11\x00"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"\x00\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"\n\x00"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"\xfe\xff\x00"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1e99999999999999999999}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-1e-99999999999999999999}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":18446744073709551616}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-9223372036854775809}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":[-0,0.5e+3,1E-2,-12.25]}\n"sv,
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1e}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":.5}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1-2}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":[true1]}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":[1true]}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":+1}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-Infinity1}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":Infinity-1}\n"sv,
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"sv},
};
// clang-format on

TEST(LayersProtocol, RequestLinesGetTheirAnswers) {
  for (const auto& c : kCases) {
    EXPECT_EQ(StandIn(std::string(c.line)), c.answer)
        << "request " << testing::PrintToString(c.line);
  }
}

TEST(LayersProtocol, NestingIsBounded) {
  auto nested = [](size_t depth) {
    return "{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}\n";
  };
  auto ok = ParseRequest(nested(kMaxDepth - 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mac, "52:54:00:c0:ff:0a");
  for (size_t depth : {kMaxDepth, size_t{2000}}) {
    auto r = ParseRequest(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), (ErrorAnswer{"bad-request", "the request is not JSON"}));
  }
  std::string arrays = std::string(2000, '[') + std::string(2000, ']') + "\n";
  EXPECT_EQ(StandIn(arrays),
            "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n");
}

TEST(LayersProtocol, LongValuesInALineAreRead) {
  // Numbers of any length, texts of many escapes and deep mixed nesting
  // within one 4096-byte line.
  const std::string head = "{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":";
  std::string nested;
  for (int i = 0; i < 400; ++i)
    nested += "{\"a\":[";
  for (int i = 0; i < 400; ++i)
    nested += "]}";
  std::string escapes;
  for (int i = 0; i < 600; ++i)
    escapes += "\\u00e9";
  for (const std::string& x : {std::string(3900, '1'), "0." + std::string(3900, '1'),
                               "[" + nested + "]", "\"" + escapes + "\""}) {
    auto r = ParseRequest(head + x + "}\n");
    ASSERT_TRUE(r) << x.substr(0, 20) << ": " << r.error().error;
    EXPECT_EQ(r->mac, "52:54:00:c0:ff:0a");
  }
}

TEST(LayersProtocol, PublishNameRuleComesBeforeTheImage) {
  // The name is checked first, by the one image-name rule, and its reason
  // is the answer.
  EXPECT_EQ(StandIn(R"({"op":"publish","mac":"52:54:00:c0:ff:0a","name":"-x","image":""})"),
            "{\"error\":\"the image name does not start with a letter or digit\",\"kind\":"
            "\"name\",\"ok\":false}\n");
  EXPECT_EQ(StandIn(R"({"op":"publish","mac":"52:54:00:c0:ff:0a","name":"a b","image":"w"})"),
            "{\"error\":\"the image name holds characters other than letters, digits, dot and "
            "dash\",\"kind\":\"name\",\"ok\":false}\n");
  auto r = ParseRequest(R"({"op":"publish","mac":"52:54:00:C0:FF:0A","name":"new.1","image":"w"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "new.1");
  EXPECT_EQ(r->image, "w");
  EXPECT_EQ(r->mac, "52:54:00:c0:ff:0a");
}

TEST(LayersProtocol, DiskAnswerIsWrittenInTheServicesForm) {
  Disk d;
  d.allocatedBytes = 196608;
  d.createdAt = 1700000000;
  d.image = "win10";
  d.online = true;
  d.policy = "reset";
  d.policySource = "client";
  d.publish = PublishView{"copy", "failed", 42, 1700000100, 1700000200, "no space"};
  d.setAside = {{1700000300, "aside-20231114T221320-win10.qcow2", "win10", "image changed"}};
  d.target = "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a";
  EXPECT_EQ(EncodeAnswer(DiskAnswer{d}),
            "{\"disk\":{\"allocated_bytes\":196608,\"created_at\":1700000000,\"image\":\"win10\","
            "\"online\":true,\"policy\":\"reset\",\"policy_source\":\"client\",\"publish\":{"
            "\"error\":\"no space\",\"finished_at\":1700000200,\"name\":\"copy\",\"progress\":42,"
            "\"started_at\":1700000100,\"state\":\"failed\"},\"reset_at\":null,\"set_aside\":[{"
            "\"at\":1700000300,\"file\":\"aside-20231114T221320-win10.qcow2\",\"image\":"
            "\"win10\",\"reason\":\"image changed\"}],\"target\":\"iqn.2025-01.io.velto:win10."
            "client.52-54-00-c0-ff-0a\"},\"ok\":true}\n");
  Disk empty;
  empty.policy = "keep";
  empty.policySource = "default";
  EXPECT_EQ(EncodeAnswer(DiskAnswer{empty}),
            "{\"disk\":{\"allocated_bytes\":0,\"created_at\":null,\"image\":null,\"online\":false,"
            "\"policy\":\"keep\",\"policy_source\":\"default\",\"publish\":null,\"reset_at\":"
            "null,\"set_aside\":[],\"target\":null},\"ok\":true}\n");
  EXPECT_EQ(EncodeAnswer(EmptyAnswer{}), "{\"ok\":true}\n");
  EXPECT_EQ(EncodeAnswer(PrepareAnswer{"t"}), "{\"ok\":true,\"target\":\"t\"}\n");
}

TEST(LayersProtocol, TextsAreEscapedToASCII) {
  // Controls, DEL, non-ASCII (astral as a surrogate pair), <>&, and a byte
  // that is not UTF-8.
  EXPECT_EQ(EncodeJson(std::string("a\x01\x7f\b\f\t\r\n\"\\/\xc3\xa9\xf0\x9f\x98\x80<>&\xff")),
            "\"a\\u0001\\u007f\\b\\f\\t\\r\\n\\\"\\\\/\\u00e9\\ud83d\\ude00\\u003c\\u003e"
            "\\u0026\\ufffd\"");
  // Keys sort by byte, as code points do.
  EXPECT_EQ(EncodeJson(Json::Object{{"\xc3\xa9", 1}, {"z", -2}, {"A", nullptr}}),
            "{\"A\":null,\"z\":-2,\"\\u00e9\":1}");
}

}  // namespace
}  // namespace veltolayers

namespace veltolayers {
namespace {

TEST(LayersProtocol, DisksAsksAboutEveryClient) {
  // No MAC needed, and whatever else the line holds is not read.
  for (std::string_view line : {"{\"op\":\"disks\"}\n"sv, "{\"op\":\"disks\",\"mac\":7}"sv,
                                "{\"op\":\"x\",\"op\":\"disks\",\"policy\":1}\n"sv}) {
    auto r = ParseLine(line);
    ASSERT_TRUE(r) << line;
    EXPECT_TRUE(std::holds_alternative<DisksRequest>(*r)) << line;
  }
  // Every other line reads as ParseRequest reads it.
  auto info = ParseLine("{\"op\":\"info\",\"mac\":\"52-54-00-C0-FF-0A\"}");
  ASSERT_TRUE(info);
  ASSERT_TRUE(std::holds_alternative<Request>(*info));
  EXPECT_EQ(std::get<Request>(*info).mac, "52:54:00:c0:ff:0a");
  for (std::string_view line : {"{\"op\":\"Disks\"}"sv, "{\"op\":\"disks\\u0000\"}"sv,
                                "[\"disks\"]"sv, "{\"op\":\"info\"}"sv}) {
    auto r = ParseLine(line);
    auto single = ParseRequest(line);
    ASSERT_FALSE(r) << line;
    ASSERT_FALSE(single) << line;
    EXPECT_EQ(r.error(), single.error()) << line;
  }
  // The one-client reader does not take it.
  EXPECT_EQ(EncodeAnswer(ParseRequest("{\"op\":\"disks\"}").error()),
            "{\"error\":\"unknown op 'disks'\",\"kind\":\"bad-request\",\"ok\":false}\n");
}

}  // namespace
}  // namespace veltolayers
