// Answers written as the socket's clients read them: compact JSON, keys
// sorted, texts in printable ASCII with \uXXXX escapes (see protocol.h).
#include <fmt/format.h>

#include <algorithm>

#include "services/velto-layers/protocol.h"
#include "services/velto-layers/text.h"

namespace veltolayers {
namespace {

void EscapeText(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      cp = 0xfffd;
      n = 1;
    }
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '<':
      case '>':
      case '&':
        break;
      default:
        if (cp >= 0x20 && cp < 0x7f) {
          out.push_back(static_cast<char>(cp));
          continue;
        }
    }
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

void Encode(std::string& out, const Json& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { out += fmt::format("{}", i); }
    void operator()(const std::string& s) { EscapeText(out, s); }
    void operator()(const Json::Array& a) {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        Encode(out, a[i]);
      }
      out.push_back(']');
    }
    void operator()(const Json::Object& o) {
      std::vector<const std::pair<std::string, Json>*> sorted;
      for (const auto& m : o)
        sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out.push_back(',');
        EscapeText(out, sorted[i]->first);
        out.push_back(':');
        Encode(out, sorted[i]->second);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, v.value);
}

}  // namespace

Json ToJson(const Disk& d) {
  Json publish;
  if (d.publish && d.publish->verbatim) {
    publish = *d.publish->verbatim;
  } else if (d.publish) {
    const PublishView& p = *d.publish;
    Json::Object o = {{"name", p.name},
                      {"state", p.state},
                      {"progress", p.progress},
                      {"started_at", p.startedAt},
                      {"finished_at", p.finishedAt}};
    if (p.error) o.emplace_back("error", *p.error);
    publish = std::move(o);
  }
  Json::Array aside;
  for (const auto& a : d.setAside) {
    if (a.verbatim) {
      aside.push_back(*a.verbatim);
      continue;
    }
    aside.push_back(
        Json::Object{{"at", a.at}, {"file", a.file}, {"image", a.image}, {"reason", a.reason}});
  }
  return Json::Object{{"allocated_bytes", d.allocatedBytes},
                      {"created_at", d.createdAt},
                      {"image", d.image},
                      {"online", d.online},
                      {"policy", d.policy},
                      {"policy_source", d.policySource},
                      {"publish", std::move(publish)},
                      {"reset_at", d.resetAt},
                      {"set_aside", std::move(aside)},
                      {"target", d.target}};
}

Json ToJson(const Answer& answer) {
  struct Visitor {
    Json operator()(const ErrorAnswer& e) {
      return Json::Object{{"ok", false}, {"kind", e.kind}, {"error", e.error}};
    }
    Json operator()(const PrepareAnswer& p) {
      return Json::Object{{"ok", true}, {"target", p.target}};
    }
    Json operator()(const DiskAnswer& d) {
      return Json::Object{{"ok", true}, {"disk", ToJson(d.disk)}};
    }
    Json operator()(const EmptyAnswer&) { return Json::Object{{"ok", true}}; }
    Json operator()(const DisksAnswer& d) {
      Json::Object disks;
      for (const auto& [mac, disk] : d.disks)
        disks.emplace_back(mac, ToJson(disk));
      return Json::Object{
          {"ok", true}, {"disks", std::move(disks)}, {"unknown", ToJson(d.unknown)}};
    }
  };
  return std::visit(Visitor{}, answer);
}

std::string EncodeJson(const Json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeAnswer(const Answer& answer) {
  std::string out = EncodeJson(ToJson(answer));
  out.push_back('\n');
  return out;
}

}  // namespace veltolayers
