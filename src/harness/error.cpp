/*
 * Builds the harness error record and reads it back: NewError attaches a shared record holding
 * code, message and cause to a base::Error, and ErrorCode recovers that code, or empty.
 */
#include "harness/error.h"

namespace harness {

base::Error NewError(std::string code, std::string message, base::Status cause) {
  auto rec = std::make_shared<Error>();
  rec->Code = std::move(code);
  rec->Message = std::move(message);
  rec->Cause = cause;
  if (!cause) {
    std::string text = rec->Message;
    return base::Error(std::move(text), std::move(rec));
  }
  // With a cause, the text reads "message: cause text", and the cause stays wrapped underneath.
  std::string text = rec->Message + ": " + cause->Message();
  return base::WrapText(std::move(text), *cause, std::move(rec));
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

std::string ErrorCode(const base::Status& err) {
  if (!err) return "";
  const Error* rec = AsError(*err);
  return rec ? rec->Code : "";
}

base::Error newBusyError() { return NewError(kCodeBusy, "harness is busy"); }

}  // namespace harness
