#include "services/velto-layers/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace veltolayers {
namespace {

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
  std::string line;
  std::string answer;
};

// Request lines and the answer bytes the service has always given them (the
// stand-in's for the lines that pass): odd JSON, lone surrogates escaped and
// encoded, spellings of a MAC, every op's own checks, and the escaping of
// the answer.
const Case kCases[] = {
    {"{\"op\":\"info\",\"mac\":\"52:54:00:C0:FF:0A\",\"x\":1e400}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"info\",\"mac\":\"52-54-00-c0-ff-0a\",\"x\":[NaN,Infinity,-Infinity]}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"\\ud800\"}\n",
     "{\"error\":\"unknown op '?'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"\xef\xbb\xbf{\"op\":\"zz\"}\n",
     "{\"error\":\"unknown op 'zz'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"\xed\xa0\x80\"}\n",
     "{\"error\":\"unknown op '?'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"a\",\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\"}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"\\u00e9\\u0000\\u200b\\ud83d\\ude00<>&"
     "\\\"\\\\\\n\\u007fxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}\n",
     "{\"error\":\"unknown op "
     "'\\u00e9??\\ud83d\\ude00\\u003c\\u003e\\u0026\\\"\\\\??xxxxxxxxxxxxxxxxxxxxxxxxxxxxx'\","
     "\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"[1]\n", "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":1}\n",
     "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{}\n", "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"not json\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\"}\n",
     "{\"error\":\"the request needs a client MAC "
     "address\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\\n\"}\n",
     "{\"error\":\"the request needs a client MAC "
     "address\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\"}\n",
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\"}\n",
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"a\\u0000b\"}\n",
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win\\udc00\\u0085\\u00e9<\"}\n",
     "{\"error\":\"image 'win??\\u00e9\\u003c' cannot be served: the name is not valid "
     "text\",\"kind\":\"image\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win10\"}\n",
     "{\"ok\":true,\"target\":\"T:52:54:00:c0:ff:0a:win10\"}\n"},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud800\",\"name\":\"\\udfff\"}"
     "\n",
     "{\"error\":\"the image name is not a text of letters, digits, dot and "
     "dash\",\"kind\":\"name\",\"ok\":false}\n"},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud800\",\"name\":\"ok\"}\n",
     "{\"error\":\"image '?' cannot be served: the name is not valid "
     "text\",\"kind\":\"image\",\"ok\":false}\n"},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\",\"policy\":\"Keep\"}\n",
     "{\"error\":\"the policy must be 'keep', 'reset' or "
     "'default'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\"}\n",
     "{\"error\":\"the policy must be 'keep', 'reset' or "
     "'default'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"policy\",\"mac\":\"52:54:00:c0:ff:0a\",\"policy\":\"default\"}\n",
     "{\"ok\":true,\"policy\":\"default\"}\n"},
    {"{\"op\":\"forget\",\"mac\":\"52:54:00:c0:ff:0a\"} \x0d\n", "{\"ok\":true}\n"},
    {"{\"op\":\"forget\",\"mac\":\"52:54:00:c0:ff:0a\"}{}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":01}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-NaN}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xff\"}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xc0\x80\"}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\x09\"}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1.5.3}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":"
     "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     "999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
     "9999999999999999999999999999}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":1E+2}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":true,\"y\":null,\"z\":{\"a\":[false]}}"
     "\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"\\u0048\\u0065llo \\U0001\"}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"  {\"op\" : \"info\" , \"mac\" : \"52:54:00:c0:ff:0a\"}  \n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"\\ud83d\\ude00-\\ud83d\"}\n",
     "{\"error\":\"image '\\ud83d\\ude00-?' cannot be served: the name is not valid "
     "text\",\"kind\":\"image\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":NaNa}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"reset\",\"mac\":\"52:54:00:c0:ff:0a\",\"mac\":\"nope\"}\n",
     "{\"error\":\"the request needs a client MAC "
     "address\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":7}\n",
     "{\"error\":\"the request names no image\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"publish\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"win10\",\"name\":7}\n",
     "{\"error\":\"the image name is not a text of letters, digits, dot and "
     "dash\",\"kind\":\"name\",\"ok\":false}\n"},
    {"{\"op\":\"\\u2028\\u00a0 x\"}\n",
     "{\"error\":\"unknown op '?? x'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":\"\xed\xbf\xbf\xed\xa0\x80\"}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"prepare\",\"mac\":\"52:54:00:c0:ff:0a\",\"image\":\"a\xed\xa0\x80"
     "b\"}\n",
     "{\"error\":\"image 'a?b' cannot be served: the name is not valid "
     "text\",\"kind\":\"image\",\"ok\":false}\n"},
    {"\"x\"\n", "{\"error\":\"the request names no op\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-0.0e-0}\n",
     "{\"disk\":{\"mac\":\"52:54:00:c0:ff:0a\"},\"ok\":true}\n"},
    {"{\"op\":\"info\",\"mac\":\"52:54:00:c0:ff:0a\",\"x\":-}\n",
     "{\"error\":\"the request is not JSON\",\"kind\":\"bad-request\",\"ok\":false}\n"},
    {"{\"op\":\"\\ud800\\ud800\\udc00\"}\n",
     "{\"error\":\"unknown op '?\\ud800\\udc00'\",\"kind\":\"bad-request\",\"ok\":false}\n"},
};

TEST(LayersProtocol, RequestLinesGetTheirAnswers) {
  for (const auto& c : kCases) {
    EXPECT_EQ(StandIn(c.line), c.answer) << "request " << c.line;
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
