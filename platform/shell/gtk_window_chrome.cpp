/*
 * Builds the chrome of the frameless window. The constructor sets the title, default and minimum
 * size, centring, decoration and background, and wraps the view in an overlay; when the window is
 * frameless it lays eight strips over the edges, each starting a resize drag with a matching
 * cursor. Window moves are driven by the page: onViewPress records a primary press, armMove arms
 * it when the page reports a drag region, and onViewMotion starts a move drag once the pointer
 * passes the drag threshold. Releasing the button clears the press. onWindowState hides the strips
 * while the window is maximised or fullscreen.
 */
#include "platform/shell/gtk_shell.h"

#include <fmt/format.h>

namespace {

// Thickness of the side strips in pixels; corner squares are larger so they are easier to hit.
constexpr int kEdgeThickness = 5;
constexpr int kCornerSize = 12;

struct EdgeStrip {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign, valign;
  int width, height;  // -1: the whole side
};

// Corners last: overlays added later lie above the sides.
const EdgeStrip kEdgeStrips[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdgeThickness},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdgeThickness},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kEdgeThickness, -1},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kEdgeThickness, -1},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kCornerSize, kCornerSize},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kCornerSize, kCornerSize},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kCornerSize, kCornerSize},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kCornerSize, kCornerSize},
};

// Double and triple presses have another event type and are passed on unhandled, as are buttons
// other than the primary one.
gboolean onEdgePress(GtkWidget* strip, GdkEventButton* event, gpointer edge) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(strip));
  // Root coordinates and the event time let the window manager take over the resize from this
  // press.
  gtk_window_begin_resize_drag(window, static_cast<const EdgeStrip*>(edge)->edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// The cursor can only be set once the strip has its own GdkWindow, which is why this runs on
// realize.
void onEdgeRealize(GtkWidget* strip, gpointer edge) {
  GdkCursor* cursor =
      gdk_cursor_new_from_name(gtk_widget_get_display(strip), static_cast<const EdgeStrip*>(edge)->cursor);
  gdk_window_set_cursor(gtk_widget_get_window(strip), cursor);
  if (cursor) g_object_unref(cursor);
}

// Alpha is given as 0 to 255 and scaled for CSS; for example 128 becomes 0.502. The doubled braces
// are fmt escapes for literal CSS braces.
void applyBackground(GtkWidget* window, const WindowOptions& options) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}",
                                       options.backgroundRed, options.backgroundGreen, options.backgroundBlue,
                                       options.backgroundAlpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so this reference can be dropped.
  g_object_unref(css);
}

}  // namespace

WindowChrome::WindowChrome(GtkWindow* window, GtkWidget* view, const WindowOptions& options)
    : window_(window), overlay_(gtk_overlay_new()) {
  gtk_window_set_title(window, options.title.c_str());
  // A default size is set only when both width and height are positive.
  if (options.width > 0 && options.height > 0) gtk_window_set_default_size(window, options.width, options.height);
  if (options.minWidth > 0 || options.minHeight > 0) {
    // If only one minimum is given, the other is passed as zero in the hint.
    GdkGeometry limits{};
    limits.min_width = options.minWidth;
    limits.min_height = options.minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, !options.frameless);
  applyBackground(GTK_WIDGET(window), options);

  gtk_container_add(GTK_CONTAINER(overlay_), view);
  // Windows with a frame keep the window manager's own resize borders and get no strips.
  if (options.frameless) addEdgeStrips();

  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  // The view handlers all return FALSE (except a motion that starts a move), so the page still
  // receives its clicks.
  g_signal_connect(view, "button-press-event", G_CALLBACK(onViewPress), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onViewRelease), this);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(onViewMotion), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
}

// Each strip's callback data points into the static table, which lives as long as the program; the
// const_cast only fits gpointer. Strips are stacked in table order, so the corners come last and
// lie above the sides.
void WindowChrome::addEdgeStrips() {
  for (const EdgeStrip& edge : kEdgeStrips) {
    GtkWidget* strip = gtk_event_box_new();
    gtk_widget_set_halign(strip, edge.halign);
    gtk_widget_set_valign(strip, edge.valign);
    gtk_widget_set_size_request(strip, edge.width, edge.height);
    gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK);
    auto* data = const_cast<EdgeStrip*>(&edge);
    g_signal_connect(strip, "button-press-event", G_CALLBACK(onEdgePress), data);
    g_signal_connect(strip, "realize", G_CALLBACK(onEdgeRealize), data);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), strip);
    edgeStrips_.push_back(strip);
  }
}

gboolean WindowChrome::onViewPress(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto& press = static_cast<WindowChrome*>(self)->press_;
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // Only the first press of a click can start a move; the page decides whether it lies on a drag region.
  press = {event->type == GDK_BUTTON_PRESS, false, event->x_root, event->y_root};
  return FALSE;
}

gboolean WindowChrome::onViewRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
  // Clearing held makes a late armMove for a press that is already released do nothing.
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<WindowChrome*>(self)->press_ = {};
  return FALSE;
}

gboolean WindowChrome::onViewMotion(GtkWidget* view, GdkEventMotion* event, gpointer self) {
  auto* chrome = static_cast<WindowChrome*>(self);
  Press& press = chrome->press_;
  // Also checks that button 1 is still down, in case the release event never reached the view.
  if (!press.held || !press.armed || (event->state & GDK_BUTTON1_MASK) == 0) return FALSE;
  if (!gtk_drag_check_threshold(view, static_cast<gint>(press.xRoot), static_cast<gint>(press.yRoot),
                                static_cast<gint>(event->x_root), static_cast<gint>(event->y_root))) {
    return FALSE;
  }
  // The start point is copied and the press cleared, so each press starts at most one move.
  const Press started = press;
  press = {};
  gtk_window_begin_move_drag(chrome->window_, GDK_BUTTON_PRIMARY, static_cast<gint>(started.xRoot),
                             static_cast<gint>(started.yRoot), event->time);
  // TRUE keeps this motion from reaching the page once the window manager takes over.
  return TRUE;
}

gboolean WindowChrome::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* chrome = static_cast<WindowChrome*>(self);
  const bool filled = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  // A maximised or fullscreen window cannot be resized from its edges, so the strips are hidden to
  // let the page receive clicks there.
  for (GtkWidget* strip : chrome->edgeStrips_) gtk_widget_set_visible(strip, !filled);
  return FALSE;
}

void WindowChrome::armMove() {
  // Takes effect only while the recorded press is still held.
  if (press_.held) press_.armed = true;
}

void WindowChrome::toggleMaximise() {
  // Clears any pending press so a move cannot start after the window changes size, for example
  // after the page's double-press maximise.
  press_ = {};
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}
