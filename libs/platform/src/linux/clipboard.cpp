#include "harborvale/platform/clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "harborvale/base/fault.hpp"
#include "harborvale/base/text.hpp"
#include "linux/x11_display.hpp"

namespace harborvale::platform {
namespace {

using namespace std::chrono_literals;

// How long a read waits for the selection owner, and a write for the helper.
constexpr auto kAnswerWait = 2s;
// An owner that trickles an incremental transfer, chunk after chunk each in
// time, must not hold the reader without end.
constexpr auto kIncrementalReadLimit = 10s;

struct Atoms {
  Atom clipboard, targets, utf8_string, text, text_plain_utf8, incr, property;
  explicit Atoms(Display* dpy)
      : clipboard(XInternAtom(dpy, "CLIPBOARD", False)),
        targets(XInternAtom(dpy, "TARGETS", False)),
        utf8_string(XInternAtom(dpy, "UTF8_STRING", False)),
        text(XInternAtom(dpy, "TEXT", False)),
        text_plain_utf8(XInternAtom(dpy, "text/plain;charset=utf-8", False)),
        incr(XInternAtom(dpy, "INCR", False)),
        property(XInternAtom(dpy, "HARBORVALE_CLIPBOARD", False)) {}
};

Window make_hidden_window(Display* dpy) {
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  return XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &attributes);
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) base::append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  while (!utf8.empty()) {
    auto decoded = base::decode_utf8_char(utf8);
    const std::size_t length = decoded ? decoded->length : 1;
    const char32_t cp = decoded ? decoded->code_point : U'?';
    out.push_back(cp <= 0xff ? static_cast<char>(cp) : '?');
    utf8.remove_prefix(length);
  }
  return out;
}

// Waits up to kAnswerWait, and never past `limit`, for an event that `match`
// accepts, on `dpy` alone.
template <typename Match>
bool wait_for_event(Display* dpy, XEvent& event, Match match,
                    std::chrono::steady_clock::time_point limit = std::chrono::steady_clock::time_point::max()) {
  const auto deadline = std::min(std::chrono::steady_clock::now() + kAnswerWait, limit);
  while (true) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &event);
      if (match(event)) return true;
    }
    if (x11::connection_lost(dpy)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// The process's side of the CLIPBOARD selection: one thread with its own
// connection that owns the selection after a write and answers every client
// that asks for the text until another client takes the selection over.
class SelectionServer {
 public:
  static SelectionServer& instance() {
    // Never destroyed: the thread serves for the life of the process.
    static auto* server = new SelectionServer();
    return *server;
  }

  std::expected<void, std::string> write(std::string text) {
    std::future<std::expected<void, std::string>> answer;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (auto started = start_locked(); !started) return started;
      std::promise<std::expected<void, std::string>> promise;
      answer = promise.get_future();
      requests_.push_back({std::move(text), std::move(promise)});
    }
    wake();
    if (answer.wait_for(kAnswerWait) != std::future_status::ready) {
      return std::unexpected(std::string("X clipboard helper did not answer"));
    }
    return answer.get();
  }

  // The text we serve when `owner` is our window, else nullopt.
  std::optional<std::string> own_text(Window owner) {
    std::lock_guard<std::mutex> l(mutex_);
    if (!running_ || owner == None || owner != window_ || !text_) return std::nullopt;
    return *text_;
  }

 private:
  struct Request {
    std::string text;
    std::promise<std::expected<void, std::string>> done;
  };

  SelectionServer() {
    if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  }

  std::expected<void, std::string> start_locked() {
    if (running_) return {};
    if (wake_pipe_[0] < 0) return std::unexpected(std::string("cannot create wake-up pipe"));
    auto opened = x11::open_display();
    if (!opened) return std::unexpected(std::string("cannot open X display"));
    display_ = std::move(*opened);
    atoms_.emplace(display_.get());
    window_ = make_hidden_window(display_.get());
    XFlush(display_.get());
    text_.reset();
    running_ = true;
    std::thread([this] {
      base::run_thread_body("harborvale-clipboard", [this] { serve(); });
      std::lock_guard<std::mutex> l(mutex_);
      stop_locked();
    }).detach();
    return {};
  }

  void stop_locked() {
    running_ = false;
    text_.reset();
    for (auto& request : requests_) {
      request.done.set_value(std::unexpected(std::string("X clipboard connection lost")));
    }
    requests_.clear();
    display_.reset();
    window_ = None;
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
  }

  void serve() {
    base::set_current_thread_name("harborvale-clipboard");
    Display* dpy = display_.get();
    while (!x11::connection_lost(dpy)) {
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (XPending(dpy) == 0) poll(fds, 2, 1000);
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
      take_requests();
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == SelectionClear && event.xselectionclear.selection == atoms_->clipboard) {
          std::lock_guard<std::mutex> l(mutex_);
          text_.reset();
        }
      }
    }
  }

  void take_requests() {
    std::deque<Request> requests;
    {
      std::lock_guard<std::mutex> l(mutex_);
      requests.swap(requests_);
    }
    Display* dpy = display_.get();
    for (auto& request : requests) {
      // Served texts go out in one property write; a larger one would be
      // taken over and then refused to every reader.
      if (!fits_one_request(request.text.size())) {
        request.done.set_value(std::unexpected(std::string("text too large for the X clipboard")));
        continue;
      }
      XSetSelectionOwner(dpy, atoms_->clipboard, window_, CurrentTime);
      if (XGetSelectionOwner(dpy, atoms_->clipboard) != window_) {
        request.done.set_value(std::unexpected(std::string("could not take the X clipboard")));
        continue;
      }
      {
        std::lock_guard<std::mutex> l(mutex_);
        text_ = std::move(request.text);
      }
      request.done.set_value({});
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    Display* dpy = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Obsolete clients name no property: the target doubles as one.
    const Atom property = request.property != None ? request.property : request.target;
    reply.property = None;

    std::optional<std::string> text;
    {
      std::lock_guard<std::mutex> l(mutex_);
      text = text_;
    }
    if (request.selection == atoms_->clipboard && text) {
      x11::ErrorTrap trap(dpy);  // the requestor may vanish meanwhile
      if (request.target == atoms_->targets) {
        const Atom offered[] = {atoms_->targets, atoms_->utf8_string, atoms_->text_plain_utf8,
                                atoms_->text, XA_STRING};
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), std::size(offered));
        reply.property = property;
      } else if (request.target == atoms_->utf8_string || request.target == atoms_->text ||
                 request.target == atoms_->text_plain_utf8 || request.target == XA_STRING) {
        const bool latin1 = request.target == XA_STRING;
        const std::string data = latin1 ? utf8_to_latin1(*text) : *text;
        if (fits_one_request(data.size())) {
          XChangeProperty(dpy, request.requestor, property,
                          latin1 ? XA_STRING : atoms_->utf8_string, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
          reply.property = property;
        }
      }
      if (trap.check() != 0) reply.property = None;
    }
    x11::ErrorTrap trap(dpy);
    XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.check();
  }

  // Texts too large for one property write would need the incremental
  // protocol; writing them is refused instead.
  bool fits_one_request(std::size_t bytes) {
    long units = XExtendedMaxRequestSize(display_.get());
    if (units == 0) units = XMaxRequestSize(display_.get());
    return bytes + 256 <= static_cast<std::size_t>(units) * 4;
  }

  std::mutex mutex_;
  bool running_ = false;
  std::deque<Request> requests_;
  std::optional<std::string> text_;
  Window window_ = None;
  // Used only by the helper thread once it runs.
  x11::DisplayPtr display_;
  std::optional<Atoms> atoms_;
  int wake_pipe_[2] = {-1, -1};
};

class X11Clipboard final : public ClipboardFacility {
 public:
  std::expected<std::optional<std::string>, std::string> read_text() override {
    auto opened = x11::open_display();
    if (!opened) return std::unexpected(std::string("cannot open X display"));
    Display* dpy = opened->get();
    const Atoms atoms(dpy);
    const Window owner = XGetSelectionOwner(dpy, atoms.clipboard);
    if (owner == None) return std::nullopt;
    if (auto own = SelectionServer::instance().own_text(owner)) return own;

    const Window window = make_hidden_window(dpy);
    auto text = convert(dpy, atoms, window, atoms.utf8_string);
    if (text && !*text) text = convert(dpy, atoms, window, XA_STRING);
    XDestroyWindow(dpy, window);
    return text;
  }

  std::expected<void, std::string> write_text(std::string text) override {
    return SelectionServer::instance().write(std::move(text));
  }

 private:
  static std::expected<std::optional<std::string>, std::string> convert(Display* dpy,
                                                                        const Atoms& atoms,
                                                                        Window window,
                                                                        Atom target) {
    XConvertSelection(dpy, atoms.clipboard, target, atoms.property, window, CurrentTime);
    XEvent event;
    if (!wait_for_event(dpy, event, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window;
        })) {
      return std::unexpected(std::string("the clipboard owner did not answer"));
    }
    if (event.xselection.property == None) return std::nullopt;  // no text in that form

    auto first = read_property(dpy, window, atoms.property);
    if (!first) return std::unexpected(first.error());
    Atom type = first->type;
    std::string data = std::move(first->data);
    if (type == atoms.incr) {
      // Incremental transfer: each chunk is announced by a new property value;
      // an empty chunk ends it. Deleting the property asks for the next one.
      data.clear();
      type = None;
      const auto limit = std::chrono::steady_clock::now() + kIncrementalReadLimit;
      while (true) {
        if (!wait_for_event(
                dpy, event,
                [&](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == window &&
                         e.xproperty.atom == atoms.property && e.xproperty.state == PropertyNewValue;
                },
                limit)) {
          return std::unexpected(std::string("the clipboard owner stopped sending"));
        }
        auto chunk = read_property(dpy, window, atoms.property);
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->data.empty()) break;
        type = chunk->type;
        data += chunk->data;
      }
    }
    // Some owners answer every target with their one format; only text counts.
    if (type == XA_STRING) return latin1_to_utf8(data);
    if (type == atoms.utf8_string || type == atoms.text_plain_utf8 || type == atoms.text) {
      return data;
    }
    return std::nullopt;
  }

  struct Property {
    Atom type = None;
    std::string data;
  };

  static std::expected<Property, std::string> read_property(Display* dpy, Window window,
                                                            Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, 0x1fffffff, True, AnyPropertyType, &type,
                           &format, &items, &remaining, &bytes) != Success) {
      return std::unexpected(std::string("cannot read the clipboard property"));
    }
    Property result;
    result.type = type;
    if (bytes != nullptr) {
      if (format == 8) result.data.assign(reinterpret_cast<const char*>(bytes), items);
      XFree(bytes);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<ClipboardFacility> make_clipboard_facility() {
  return std::make_unique<X11Clipboard>();
}

}  // namespace harborvale::platform
