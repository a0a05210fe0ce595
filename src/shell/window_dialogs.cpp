#include "shell/window_dialogs.h"

#include <gtk/gtk.h>

#include <optional>

namespace shell {

struct GtkDialogs::pending {
  std::shared_ptr<GtkDialogs> owner;
  std::optional<std::string> answer;  // GUARDED_BY(owner->mu_)
};

namespace {

GtkFileChooserAction actionOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::SaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogKind::Folder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogKind::OpenFile:
    default:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

}  // namespace

GtkDialogs::GtkDialogs(std::function<void(std::function<void()>)> post, void* parent)
    : post_(std::move(post)), parent_(parent) {}

void GtkDialogs::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

base::Result<std::string> GtkDialogs::Show(const DialogRequest& req) {
  auto state = std::make_shared<pending>();
  state->owner = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Error(kDialogCancelled);
  }
  // Lives until the GTK thread has answered: the owner outlives every call that waits on it, and
  // a request that the ended loop never ran is answered by Close.
  auto self = state->owner;
  post_([self, state, req] {
    {
      std::lock_guard lk(self->mu_);
      if (self->closed_) return;
    }
    GtkFileChooserAction action = actionOf(req.Kind);
    const char* accept = req.Kind == DialogKind::SaveFile ? "保存" : "打开";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        req.Title.c_str(), GTK_WINDOW(self->parent_), action, accept, "取消");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (req.Kind == DialogKind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!req.DefaultName.empty()) gtk_file_chooser_set_current_name(fc, req.DefaultName.c_str());
    }
    for (const auto& f : req.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.Name.c_str());
      for (const auto& p : SplitFilterPattern(f.Pattern)) {
        // "*.*" means every file here, also those without a dot.
        gtk_file_filter_add_pattern(filter, p == "*.*" ? "*" : p.c_str());
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    auto* boxed = new std::shared_ptr<pending>(state);
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
          auto& st = *static_cast<std::shared_ptr<pending>*>(p);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = name;
              g_free(name);
            }
          }
          // The waiting call drops st->owner once it sees the answer; the object itself lives
          // as long as the window.
          GtkDialogs* owner = st->owner.get();
          {
            std::lock_guard lk(owner->mu_);
            st->answer = path;
            owner->cv_.notify_all();
          }
          g_object_unref(d);
        }),
        boxed,
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<pending>*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return state->answer.has_value() || closed_; });
  std::optional<std::string> answer = std::move(state->answer);
  // The state points back at this object; a request the ended loop never ran must not keep it.
  state->owner.reset();
  if (!answer) return base::Error(kDialogCancelled);
  return *answer;
}

}  // namespace shell
