// The bound operations: each row reads its positional arguments, calls the App or the harness and
// hands back JSON. Rows that need the harness fail with "harness not initialized" without it.
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "shell/bridge.h"
#include "toviai/providers.h"

namespace app {

namespace {

// Goes through base::OJson, so any type with a JSON conversion fits; wrapping the text in JsonText
// lets the bridge hand it on as JSON rather than as a string.
template <class T>
shell::JsonText jsonOf(const T& v) {
  base::OJson j = v;
  return {base::Dump(j)};
}

// A null argument means no images and gives an empty list. A non-list, a non-object item, or an
// item whose conversion throws fails with an "images: …" error, so a bad list never reaches
// SendPrompt.
base::Result<std::vector<types::ImageAttachment>> imagesFrom(const base::JsonValue& v) {
  std::vector<types::ImageAttachment> out;
  if (v.IsNull()) return out;
  if (!v->is_array()) return base::Error("images: expected a list");
  try {
    for (const auto& item : *v) {
      if (!item.is_object()) return base::Error("images: expected a list of images");
      out.push_back(item.get<types::ImageAttachment>());
    }
  } catch (const std::exception& e) {
    return base::Error(std::string("images: ") + e.what());
  }
  return out;
}

}  // namespace

void App::Bind(shell::Bridge& b) {
  // For rows that must fail without a harness: their error carries kHarnessNotInitialized.
  auto need = [this]() -> base::Result<std::shared_ptr<harness::Harness>> {
    auto h = GetHarness();
    if (!h) return base::Error(kHarnessNotInitialized);
    return h;
  };

  b.Op("GetVersion", [] { return std::string(kVersion); });
  b.Op("GetInitError", [this] { return GetInitError(); });
  b.Op("ListLLMProviders", [] { return jsonOf(toviai::ProviderInfos()); });

  b.Op("SendPrompt", [this](std::string text, base::JsonValue images) -> base::Status {
    // Parsed first, so a malformed list fails even when no harness exists.
    auto list = imagesFrom(images);
    if (!list.ok()) return list.error();
    return SendPrompt(std::move(text), std::move(list).value());
  });
  b.Op("GetActiveSession", [this]() -> base::Result<shell::JsonText> {
    TRY(auto snap, GetActiveSession());
    return shell::JsonText{ToJSONText(snap)};
  });

  // The queue.
  b.Op("AbortTurn", [this] {
    // This row and the next three do nothing without a harness and report no error, unlike the
    // rows that go through need.
    if (auto h = GetHarness()) h->Abort();
  });
  b.Op("ApproveAll", [this] {
    if (auto h = GetHarness()) h->ApproveAll();
  });
  b.Op("ClearQueue", [this] {
    if (auto h = GetHarness()) h->ClearQueue();
  });
  b.Op("ClearRecoveryNotice", [this] {
    if (auto h = GetHarness()) h->ClearRecoveryNotice();
  });
  b.Op("ApprovePrompt", [need](const std::string& id) -> base::Status {
    TRY(auto h, need());
    return h->ApprovePrompt(id);
  });
  b.Op("RejectPrompt", [need](const std::string& id) -> base::Status {
    TRY(auto h, need());
    return h->RejectPrompt(id);
  });
  // Without a harness both this row and GetQueueStatus still answer: the idle phase and a
  // default-built, empty queue status.
  b.Op("GetPhase", [this] {
    auto h = GetHarness();
    return h ? h->Phase() : std::string(types::kPhaseIdle);
  });
  b.Op("GetQueueStatus", [this] {
    auto h = GetHarness();
    return jsonOf(h ? h->QueueStatus() : types::QueueStatus{});
  });
  b.Op("ResolveToolApproval", [need](const std::string& id, bool approved) -> base::Status {
    TRY(auto h, need());
    return h->ResolveToolApproval(id, approved);
  });

  // Sessions.
  b.Op("CreateSession", [need](const std::string& title) -> base::Result<shell::JsonText> {
    TRY(auto h, need());
    TRY(auto info, h->CreateSession(title));
    return jsonOf(info);
  });
  b.Op("NewSession", [need]() -> base::Status {
    TRY(auto h, need());
    return h->NewSession();
  });
  b.Op("LoadSession", [need](const std::string& id) -> base::Result<shell::JsonText> {
    TRY(auto h, need());
    TRY(auto msgs, h->LoadSession(id));
    return jsonOf(msgs);
  });
  b.Op("ListSessions", [need]() -> base::Result<shell::JsonText> {
    TRY(auto h, need());
    TRY(auto list, h->ListSessions());
    return jsonOf(list);
  });
  b.Op("DeleteSession", [need](const std::string& id) -> base::Status {
    TRY(auto h, need());
    return h->DeleteSession(id);
  });
  b.Op("RenameSession", [need](const std::string& id, const std::string& title) -> base::Status {
    TRY(auto h, need());
    return h->RenameSession(id, title);
  });

  // The workspace, desk-tool and settings rows go onto the same bridge last.
  BindWorkspace(b);
  BindDeskTools(b);
  BindSettings(b);
}

}  // namespace app
