// The harness's error record: a code the front end can branch on, a message, and the cause.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace harness {

// Codes of Error.
inline constexpr const char* kCodeBusy = "busy";
inline constexpr const char* kCodeQueue = "queue";
inline constexpr const char* kCodeSession = "session";
inline constexpr const char* kCodeTool = "tool";
inline constexpr const char* kCodeTurn = "turn";
inline constexpr const char* kCodeSkills = "skills";
inline constexpr const char* kCodeWorkspace = "workspace";
inline constexpr const char* kCodeMemory = "memory";

// Travels as a base::Error whose text is Message, or "Message: cause"; the cause stays reachable
// through the wrapping (so a cancelled cause is still recognised), and the record itself is found
// again with AsError.
struct Error : base::ErrorDetail {
  std::string Code;
  std::string Message;
  base::Status Cause;
};

base::Error NewError(std::string code, std::string message, base::Status cause = std::nullopt);
// The harness record at the outermost harness node of err, or nullptr.
const Error* AsError(const base::Error& err);
// Code of the harness record in err, or empty.
std::string ErrorCode(const base::Status& err);

// {"busy", "harness is busy"}
base::Error newBusyError();

}  // namespace harness
