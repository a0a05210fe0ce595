// The floor of desktop_bench's tree figure: a bare libatspi walk of one window's tree, reading
// what the desktop layer reads of each element (role, name, screen extents, the text of an
// editable element or the current value of a range, the children), nothing else.
//
//   desktop_bench_floor PID TITLE RUNS
//
// Prints "nodes N" and one line "ms M" per run.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int walk(AtspiAccessible* obj) {
  int n = 1;
  GError* err = nullptr;
  atspi_accessible_get_role(obj, &err);
  g_clear_error(&err);
  g_free(atspi_accessible_get_name(obj, &err));
  g_clear_error(&err);
  if (AtspiComponent* c = atspi_accessible_get_component_iface(obj)) {
    g_free(atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err));
    g_clear_error(&err);
    g_object_unref(c);
  }
  if (AtspiEditableText* et = atspi_accessible_get_editable_text_iface(obj)) {
    AtspiText* t = atspi_accessible_get_text_iface(obj);
    gint count = atspi_text_get_character_count(t, &err);
    g_clear_error(&err);
    if (count > 0) g_free(atspi_text_get_text(t, 0, count, &err));
    g_clear_error(&err);
    g_object_unref(t);
    g_object_unref(et);
  } else if (AtspiValue* v = atspi_accessible_get_value_iface(obj)) {
    atspi_value_get_current_value(v, &err);
    g_clear_error(&err);
    g_object_unref(v);
  }
  gint kids = atspi_accessible_get_child_count(obj, &err);
  g_clear_error(&err);
  for (gint i = 0; i < kids; i++) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(obj, i, &err);
    g_clear_error(&err);
    if (!child) continue;
    n += walk(child);
    g_object_unref(child);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: desktop_bench_floor PID TITLE RUNS\n");
    return 2;
  }
  guint pid = static_cast<guint>(std::atoi(argv[1]));
  const char* title = argv[2];
  int runs = std::atoi(argv[3]);
  if (atspi_init() > 1) return 1;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* frame = nullptr;
  GError* err = nullptr;
  gint apps = atspi_accessible_get_child_count(desktop, &err);
  for (gint i = 0; i < apps && !frame; i++) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, &err) == pid) {
      gint frames = atspi_accessible_get_child_count(app, &err);
      for (gint j = 0; j < frames && !frame; j++) {
        AtspiAccessible* f = atspi_accessible_get_child_at_index(app, j, &err);
        char* name = f ? atspi_accessible_get_name(f, &err) : nullptr;
        if (name && !std::strcmp(name, title)) frame = f;
        else if (f) g_object_unref(f);
        g_free(name);
      }
    }
    g_object_unref(app);
  }
  if (!frame) {
    std::fprintf(stderr, "no accessible window %s of pid %u\n", title, pid);
    return 1;
  }
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    int n = walk(frame);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0) std::printf("nodes %d\n", n);
    std::printf("ms %.3f\n", ms);
  }
  return 0;
}
