#include "harborvale/gui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "fonts.hpp"
#include "frame_input.hpp"
#include "frame_texture.hpp"
#include "input_trickle.hpp"
#include "harborvale/gui/palette.hpp"
#include "harborvale/platform/colour_scheme.hpp"
#include "harborvale/window_state/session_control.hpp"
#include "harborvale/window_state/window_state.hpp"
#include "redraw_policy.hpp"
#include "theme.hpp"
#include "ui.hpp"
#include "views.hpp"

namespace harborvale::gui {
namespace {

constexpr int kInitialWidth = 1024;
constexpr int kInitialHeight = 720;
// The smallest window, in logical units, at which every fixed text of the
// home, settings and session views is drawn whole (with a scroll bar beside
// the central area) and the rail's dot stays clear of its buttons.
constexpr int kMinimumWidth = 600;
constexpr int kMinimumHeight = 440;

// GLFW reports failures through a callback; the last text becomes the error.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}
void record_glfw_error(int, const char* description) {
  last_glfw_error() = description != nullptr ? description : "unknown windowing error";
}
std::string glfw_error_or(std::string fallback) {
  return last_glfw_error().empty() ? std::move(fallback) : last_glfw_error();
}

// What arrived from the windowing system while the loop slept, and the keys,
// characters and buttons the toolkit has yet to see.
struct WindowEvents {
  FrameInput input;
  bool any = false;
  InputTrickle toolkit;
};

WindowEvents& events_of(GLFWwindow* window) { return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window)); }

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  auto& events = events_of(window);
  events.any = true;
  if (action == GLFW_PRESS || action == GLFW_REPEAT) events.input.keys.push_back({key, true});
  if (action == GLFW_RELEASE) events.input.keys.push_back({key, false});
  events.toolkit.push({.kind = ToolkitEvent::Kind::Key,
                       .code = key,
                       .down = action != GLFW_RELEASE,
                       .repeat = action == GLFW_REPEAT,
                       .scancode = scancode,
                       .mods = mods});
}
void on_char(GLFWwindow* window, unsigned int code_point) {
  auto& events = events_of(window);
  events.any = true;
  add_typed_character(events.input, code_point);
  events.toolkit.push({.kind = ToolkitEvent::Kind::Character, .code = static_cast<int>(code_point)});
}
void on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
  auto& events = events_of(window);
  events.any = true;
  events.toolkit.push(
      {.kind = ToolkitEvent::Kind::MouseButton, .code = button, .down = action == GLFW_PRESS, .mods = mods});
}
void on_scroll(GLFWwindow* window, double, double) { events_of(window).any = true; }
void on_focus(GLFWwindow* window, int) { events_of(window).any = true; }
void on_cursor_enter(GLFWwindow* window, int) { events_of(window).any = true; }
void on_cursor_pos(GLFWwindow* window, double, double) { events_of(window).any = true; }
void on_refresh(GLFWwindow* window) { events_of(window).any = true; }
void on_framebuffer_size(GLFWwindow* window, int, int) { events_of(window).any = true; }

class GlfwLibrary {
 public:
  GlfwLibrary() {
    glfwSetErrorCallback(record_glfw_error);
    ok_ = glfwInit() == GLFW_TRUE;
  }
  ~GlfwLibrary() {
    if (ok_) glfwTerminate();
  }
  GlfwLibrary(const GlfwLibrary&) = delete;
  GlfwLibrary& operator=(const GlfwLibrary&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class NativeWindow {
 public:
  NativeWindow() {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    window_ = glfwCreateWindow(kInitialWidth, kInitialHeight, "Harborvale", nullptr, nullptr);
  }
  ~NativeWindow() {
    if (window_ != nullptr) glfwDestroyWindow(window_);
  }
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;
  GLFWwindow* get() const { return window_; }

 private:
  GLFWwindow* window_ = nullptr;
};

// The toolkit's context and both backends, torn down in reverse order.
class Toolkit {
 public:
  explicit Toolkit(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the toolkit's own memory is written next to the program.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The backend passes every event on to the callbacks installed before it;
    // keys, characters and buttons reach it through the window's queue instead.
    platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (platform_) {
      glfwSetKeyCallback(window, on_key);
      glfwSetCharCallback(window, on_char);
      glfwSetMouseButtonCallback(window, on_mouse_button);
    }
    renderer_ = platform_ && ImGui_ImplOpenGL3_Init("#version 130");
  }
  ~Toolkit() {
    if (renderer_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;
  bool ok() const { return platform_ && renderer_; }

 private:
  bool platform_ = false;
  bool renderer_ = false;
};

bool dark_mode(const WindowOptions& options) {
  if (options.dark_mode) return options.dark_mode();
  return platform::desktop_colour_scheme().value_or(platform::ColourScheme::Dark) == platform::ColourScheme::Dark;
}

// Logical units per window coordinate beyond what the framebuffer already
// scales: a monitor at 150 % on X11 or Windows gives 1.5, a Retina screen 1.
float ui_scale(GLFWwindow* window) {
  float content_x = 1.0f, content_y = 1.0f;
  glfwGetWindowContentScale(window, &content_x, &content_y);
  int width = 0, height = 0, fb_width = 0, fb_height = 0;
  glfwGetWindowSize(window, &width, &height);
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  const float framebuffer_ratio = width > 0 && fb_width > 0 ? static_cast<float>(fb_width) / width : 1.0f;
  const float scale = content_x / framebuffer_ratio;
  return scale > 0.0f ? scale : 1.0f;
}

// Lays the frame out in logical units: the toolkit sees a smaller display and
// pointer positions divided by the scale, and its renderer scales back up.
void apply_ui_scale(float scale) {
  if (scale == 1.0f) return;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
  if (ImGui::IsMousePosValid()) io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
}

// Hands the toolkit this frame's share of the queued keys, characters and
// buttons; called after the backend has read the buttons' live state, which
// the queue's state replaces.
void feed_toolkit(InputTrickle& toolkit, GLFWwindow* window) {
  for (const ToolkitEvent& event : toolkit.take_frame()) {
    switch (event.kind) {
      case ToolkitEvent::Kind::Key:
        ImGui_ImplGlfw_KeyCallback(window, event.code, event.scancode,
                                   event.repeat ? GLFW_REPEAT : (event.down ? GLFW_PRESS : GLFW_RELEASE), event.mods);
        break;
      case ToolkitEvent::Kind::Character:
        ImGui_ImplGlfw_CharCallback(window, static_cast<unsigned int>(event.code));
        break;
      case ToolkitEvent::Kind::MouseButton:
        break;
    }
  }
  ImGuiIO& io = ImGui::GetIO();
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    io.MouseDown[button] = toolkit.button_down(button);
  }
}

// One frame: the state's own work first (the results of the network work
// beside the loop, the registration timer, session polling), then the theme,
// the rail and the central panel.
void draw_frame(window_state::WindowState& app, SessionTexture& texture, const Fonts& fonts,
                const WindowOptions& options, WindowEvents& events, float scale, GLFWwindow* window) {
  window_state::run_background_work(app);
  window_state::poll_remote_session(app);
  const Palette palette = Palette::for_mode(dark_mode(options));
  apply_theme(ImGui::GetStyle(), palette);

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  feed_toolkit(events.toolkit, window);
  apply_ui_scale(scale);
  ImGui::NewFrame();
  ImGui::PushFont(fonts.get(Face::Sans, kBodySize));
  const Ui ui(palette, fonts);
  rail_panel(app, ui);
  central_panel(app, texture, ui, events.input);
  ImGui::PopFont();
  ImGui::Render();

  int fb_width = 0, fb_height = 0;
  glfwGetFramebufferSize(window, &fb_width, &fb_height);
  glViewport(0, 0, fb_width, fb_height);
  const auto clear = colour_vec(palette.background);
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace

std::expected<void, std::string> run_window(const std::function<window_state::WindowState()>& create_app,
                                            const WindowOptions& options) {
  last_glfw_error().clear();
  GlfwLibrary glfw;
  if (!glfw.ok()) return std::unexpected(glfw_error_or("the windowing system cannot be initialised"));
  NativeWindow native;
  GLFWwindow* window = native.get();
  if (window == nullptr) return std::unexpected(glfw_error_or("the window cannot be created"));
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  WindowEvents events;
  glfwSetWindowUserPointer(window, &events);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetCursorEnterCallback(window, on_cursor_enter);
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetWindowRefreshCallback(window, on_refresh);
  glfwSetFramebufferSizeCallback(window, on_framebuffer_size);

  Toolkit toolkit(window);
  if (!toolkit.ok()) return std::unexpected(std::string("OpenGL 3 is not available"));
  const float scale = ui_scale(window);
  glfwSetWindowSizeLimits(window, static_cast<int>(std::ceil(kMinimumWidth * scale)),
                          static_cast<int>(std::ceil(kMinimumHeight * scale)), GLFW_DONT_CARE, GLFW_DONT_CARE);
  float content_x = 1.0f, content_y = 1.0f;
  glfwGetWindowContentScale(window, &content_x, &content_y);
  const Fonts fonts(*ImGui::GetIO().Fonts, content_x > 0.0f ? content_x : 1.0f);

  std::optional<window_state::WindowState> app;
  app.emplace(create_app());
  SessionTexture texture;
  RedrawPolicy redraw;
  while (!glfwWindowShouldClose(window)) {
    const auto wait = redraw.next_wait(window_state::redraw_interval(*app));
    if (wait.count() == 0) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
    }
    if (glfwWindowShouldClose(window)) break;
    if (events.any) redraw.note_input();
    draw_frame(*app, texture, fonts, options, events, scale, window);
    // What the toolkit has not yet seen gets the next frames at once.
    if (events.toolkit.pending()) redraw.note_input();
    events.input = FrameInput{};
    events.any = false;
  }
  // The session's texture belongs to this context; it goes before the
  // context, and the state with its session too.
  texture.release();
  app.reset();
  return {};
}

}  // namespace harborvale::gui
