// What both model wires share when they send a request: header names and overrides, the endpoint
// address, and the road from the POST to the parsed answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "toviai/provider.h"
#include "toviai/transport.h"

namespace toviai {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The canonical form of a header name ("x-api-key" gives "X-Api-Key"). A name holding a byte that
// no header name may hold is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// base with every header of extra put in under its canonical name, each replacing a header of the
// same name in any letter case.
HeaderList mergeHeaders(HeaderList base,
                        const std::optional<std::map<std::string, std::string>>& extra);

// The base URL with all trailing slashes removed, followed by path.
std::string endpointURL(std::string_view baseURL, std::string_view path);

using StreamParser = base::Result<AssistantMessage> (*)(const base::Context&, BodyReader&,
                                                        EventQueue*);
// A whole (not streamed) JSON answer turned into the event stream that says the same, or the
// error it carries.
using JsonAnswerReader = base::Result<std::string> (*)(const base::Json&);

// Sends req through the retrying transport and parses the answer; the response is closed whatever
// the outcome. A transport failure comes back as "<wire> request: <cause>". An answer that is no
// event stream fails with a text naming what came; a JSON answer is read with readJson.
base::Result<std::optional<AssistantMessage>> postAndParse(const base::Context& ctx,
                                                           std::string_view wire, HttpRequest req,
                                                           StreamParser parse,
                                                           JsonAnswerReader readJson,
                                                           EventQueue* events);

// What a parser returns when nothing in the body could be used and something could not be read:
// "unreadable answer: <sample>".
struct unreadableAnswerDetail : base::ErrorDetail {
  std::string sample;
};
base::Error unreadableAnswer(std::string sample);

// Models whose server refused a temperature, remembered for the rest of the run by
// "<base URL> <model>": their requests go without one.
bool temperatureRefused(const std::string& key);
void rememberTemperatureRefused(const std::string& key);
// A 400 answer whose body names the temperature parameter.
bool refusesTemperature(const base::Error& err);

}  // namespace toviai
