// What both model wires share when they send a request: header names and overrides, the endpoint
// address, and the road from the POST to the parsed answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Sends req through the retrying transport and parses the answer; the response is closed whatever
// the outcome. A transport failure comes back as "<wire> request: <cause>".
base::Result<std::optional<AssistantMessage>> postAndParse(const base::Context& ctx,
                                                           std::string_view wire, HttpRequest req,
                                                           StreamParser parse, EventQueue* events);

}  // namespace toviai
