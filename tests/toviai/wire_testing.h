// Helpers for the wire tests: replay a stream through a parser from memory and read back what came
// out, in a form that tables can compare.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "toviai/provider.h"
#include "toviai/transport.h"

namespace toviai::wiretest {

struct Parsed {
  base::Result<AssistantMessage> result;
  std::vector<Event> events;
};

using Parser = base::Result<AssistantMessage> (*)(const base::Context&, BodyReader&, EventQueue*);

// Replays data (in reads of at most chunk bytes; 0: as large as the reader asks) through parse.
inline Parsed Replay(Parser parse, std::string data, size_t chunk = 0) {
  StringReader body(std::move(data), chunk);
  EventQueue q(size_t(1) << 30);  // never full: no reader needed
  auto res = parse(base::Context::Background(), body, &q);
  q.Close();
  std::vector<Event> events;
  while (auto e = q.Pop(base::Context::Background())) events.push_back(std::move(*e));
  return {std::move(res), std::move(events)};
}

// Event types in order, runs of one type folded: "text_start text_delta*3 text_end".
inline std::string Summary(const std::vector<Event>& events) {
  std::string out;
  for (size_t i = 0; i < events.size();) {
    size_t j = i;
    while (j < events.size() && events[j].Type == events[i].Type) ++j;
    if (!out.empty()) out += ' ';
    out += events[i].Type;
    if (j - i > 1) out += "*" + std::to_string(j - i);
    i = j;
  }
  return out;
}

// The deltas of one event type, joined.
inline std::string Deltas(const std::vector<Event>& events, const std::string& type) {
  std::string out;
  for (const auto& e : events) {
    if (e.Type == type) out += e.Delta;
  }
  return out;
}

inline std::string ArgsJSON(const ToolCall& c) { return base::Dump(c.Arguments.get()); }

// "id name {args}" per call, joined with "; ".
inline std::string CallsText(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += "; ";
    out += c.ID + " " + c.Name + " " + ArgsJSON(c);
  }
  return out;
}

inline std::string UsageText(const Usage& u) {
  return "in=" + std::to_string(u.Input) + " out=" + std::to_string(u.Output) +
         " cr=" + std::to_string(u.CacheRead) + " cw=" + std::to_string(u.CacheWrite) +
         " rs=" + std::to_string(u.Reasoning);
}

}  // namespace toviai::wiretest
