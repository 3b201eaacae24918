// A display stream that leaves applications out, on a private Xvfb: the windows of the
// left-out process (whether they name it or the server knows it) are not in the
// picture, what lies beneath them is (another process's window, live, and the root's
// background), and a filter that leaves nothing out shows them again. A picture the
// server refuses never gives way to the screen's (the left-out windows are in it), and a
// server that goes away ends the stream with its shared memory let go of. Without Composite no application is offered to leave out.
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/private_x.h"
#include "desktop/x11_streams.h"
#include "platform/linux/x11/composed_display.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/x11.h"
#include "platform/sim/patterns.h"

namespace vantle::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Bystander;
using testing::PrivateX;
using testing::TestGame;
using testing::TestWindows;
using testing::wait_completion;
using testing::window_at;

constexpr std::size_t kShotW = 640, kShotH = 360;

// One frame, as far as these tests look at it.
struct Shot {
    std::size_t red = 0;  // pixels of the left-out process's red
    std::array<std::uint8_t, 3> at_hole_over_blue{}, at_blue{}, at_hole_over_root{}, at_root{}, at_hole_over_game{};
    std::optional<std::uint64_t> counter;  // the game's, read from its own part
};

class ShotFrames final : public StreamOutput {
public:
    void stream_did_output_sample_buffer(const SampleBuffer& sample, std::int64_t) override {
        PixelBuffer* px = sample.image_buffer();
        if (!px || !px->lock_base_address_read_only()) return;
        const std::uint8_t* base = px->base_address();
        const std::size_t stride = px->bytes_per_row();
        Shot s;
        if (px->width() == kShotW && px->height() == kShotH) {
            for (std::size_t y = 0; y < kShotH; ++y)
                for (std::size_t x = 0; x < kShotW; ++x) {
                    const std::uint8_t* p = base + y * stride + x * 4;
                    if (p[0] < 40 && p[1] < 40 && p[2] > 215) ++s.red;
                }
            auto at = [&](std::size_t x, std::size_t y) {
                const std::uint8_t* p = base + y * stride + x * 4;
                return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
            };
            s.at_hole_over_blue = at(550, 110);
            s.at_blue = at(600, 200);
            s.at_hole_over_root = at(530, 60);
            s.at_root = at(630, 20);
            s.at_hole_over_game = at(450, 60);
            s.counter = sim::decode_counter(base, counter_width, 360, stride);
        }
        px->unlock_base_address();
        std::lock_guard lk(mu);
        shots.push_back(s);
        cv.notify_all();
    }
    void stream_did_stop_with_error(const ErrorRef&) override {
        std::lock_guard lk(mu);
        stopped = true;
        cv.notify_all();
    }
    template <class F>
    bool wait(F done) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return done(); });
    }
    std::size_t counter_width = 480;  // the game's width
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Shot> shots;
    bool stopped = false;
};

struct ComposeDesktop {
    PrivateX x;
    Facilities f;
    explicit ComposeDesktop(const std::vector<std::string>& args = {}) : x(int(kShotW), int(kShotH), args) {
        f = make_facilities(system_process_table(), system_info(), nullptr);
    }
    std::shared_ptr<const ShareableContent> content() { return testing::shareable_content(*f.screen_capture); }
    // Waits until `count` windows are on screen.
    bool wait_windows(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            auto list = f.windows->copy_window_info(kWindowListOptionOnScreenOnly, kNullWindowID);
            if (list && list->size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::shared_ptr<Stream> start(const ContentFilter& filter, const std::shared_ptr<ShotFrames>& out) {
        return testing::start_stream(*f.screen_capture, filter, kShotW, kShotH, 60, out, "test.shots");
    }
};

// The game (another process) on the left, two red windows of this process over it and
// over the root (one names this process, one names none), and a blue window of a
// third process partly under the red one.
struct Scene {
    TestGame game;
    Bystander other;
    TestWindows windows;
    Scene() : game([] {
          TestGame::Options o;
          o.title = "Composed Game";
          o.width = 480;
          o.height = 360;
          return o;
      }()) {}
    bool make(ComposeDesktop& d) {
        if (!d.wait_windows(1)) return false;
        const auto blue = window_at("Blue", 520, 100, 100, 120, 0x0000ff, other.pid());
        const auto red = window_at("Red", 380, 0, 200, 120, 0xff0000, static_cast<std::uint32_t>(getpid()));
        const auto nameless = window_at("Red without a process", 50, 20, 100, 40, 0xff0000);
        return windows.make(blue) && windows.make(red) && windows.make(nameless) && d.wait_windows(4);
    }
};

using Colour = std::array<std::uint8_t, 3>;
constexpr Colour kBlue{255, 0, 0};
constexpr Colour kRed{0, 0, 255};
constexpr Colour kYellow{0, 255, 255};
constexpr Colour kGreen{0, 255, 0};

// With MIT-SHM and without it (the picture is read through the connection then).
void left_out_and_back(const std::vector<std::string>& args);

TEST(X11ComposedDisplay, TheLeftOutProcesssWindowsAreNotInThePictureAndComeBackWhenNothingIsLeftOut) {
    for (const bool shm : {true, false}) {
        SCOPED_TRACE(shm ? "with MIT-SHM" : "without MIT-SHM");
        left_out_and_back(shm ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    }
}

void left_out_and_back(const std::vector<std::string>& args) {
    ComposeDesktop d(args);
    ASSERT_TRUE(d.x.ok());
    Scene scene;
    ASSERT_TRUE(scene.make(d));

    // This process is offered to leave out (every window's maker is known).
    const auto content = d.content();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1u);
    std::optional<SCRunningApplication> self;
    for (const auto& a : content->applications)
        if (a.process_id == getpid()) self = a;
    ASSERT_TRUE(self) << "this process is not offered to leave out";

    auto out = std::make_shared<ShotFrames>();
    auto stream = d.start(ContentFilter::display_excluding_applications(content->displays[0], {*self}, {}), out);
    // The game moves on beneath the hole: several frames with its counter going up.
    ASSERT_TRUE(out->wait([&] {
        std::size_t counted = 0;
        for (const auto& s : out->shots) counted += s.counter.has_value();
        return counted >= 8;
    }));
    {
        std::lock_guard lk(out->mu);
        std::optional<std::uint64_t> last;
        for (const auto& s : out->shots) {
            EXPECT_EQ(s.red, 0u) << "a red window of this process is in the picture";
            EXPECT_EQ(s.at_hole_over_blue, kBlue);
            EXPECT_EQ(s.at_blue, kBlue);
            EXPECT_EQ(s.at_hole_over_root, s.at_root);
            ASSERT_TRUE(s.counter) << "the game's picture beneath the red windows is not there";
            if (last) {
                EXPECT_GE(*s.counter, *last);
            }
            last = s.counter;
        }
        EXPECT_GT(*last, *out->shots.front().counter) << "the game's picture beneath the hole stood still";
    }

    // Nothing left out: the red windows are shown again.
    EXPECT_FALSE(wait_completion([&](CompletionHandler h) {
        stream->update_content_filter(ContentFilter::display_excluding_windows(content->displays[0], {}), std::move(h));
    }));
    ASSERT_TRUE(out->wait([&] { return !out->shots.empty() && out->shots.back().at_hole_over_game == kRed; }));
    EXPECT_EQ(out->shots.back().at_hole_over_root, kRed);
    EXPECT_GE(out->shots.back().red, std::size_t(200 * 120 + 100 * 40));
    EXPECT_FALSE(wait_completion([&](CompletionHandler h) { stream->stop_capture(std::move(h)); }));
}

// A game that covers the whole screen; `frozen`: its picture never changes.
TestGame::Options full_screen_game(const char* title, bool frozen = false) {
    TestGame::Options o;
    o.title = title;
    o.width = int(kShotW);
    o.height = int(kShotH);
    o.frozen = frozen;
    return o;
}

// The usual case: a full-screen game under the UI, where the rows of the UI's windows
// are read from the game's own picture at once. Another program's window partly in
// those rows stays whole.
TEST(X11ComposedDisplay, OverAFullScreenGameTheLeftOutWindowsRowsShowTheGame) {
    ComposeDesktop d;
    ASSERT_TRUE(d.x.ok());
    TestGame game(full_screen_game("Full Screen Game"));
    ASSERT_TRUE(d.wait_windows(1));
    Bystander other;
    TestWindows windows;
    const auto blue = window_at("Blue", 520, 100, 100, 120, 0x0000ff, other.pid());
    const auto red = window_at("Red", 300, 10, 200, 100, 0xff0000, static_cast<std::uint32_t>(getpid()));
    const auto nameless = window_at("Red without a process", 20, 60, 200, 80, 0xff0000);
    ASSERT_TRUE(windows.make(blue) && windows.make(red) && windows.make(nameless) && d.wait_windows(4));

    const auto content = d.content();
    ASSERT_TRUE(content);
    auto out = std::make_shared<ShotFrames>();
    out->counter_width = kShotW;
    auto stream = d.start(ContentFilter::display_excluding_applications(
                              content->displays.at(0), {SCRunningApplication{getpid(), "", ""}}, {}),
                          out);
    ASSERT_TRUE(out->wait([&] { return out->shots.size() >= 8; }));
    std::lock_guard lk(out->mu);
    for (const auto& s : out->shots) {
        EXPECT_EQ(s.red, 0u) << "a red window of this process is in the picture";
        EXPECT_EQ(s.at_blue, kBlue);
        EXPECT_EQ(s.at_hole_over_blue, kBlue);  // in the red windows' rows
        ASSERT_TRUE(s.counter) << "the game's picture beneath the red windows is not there";
    }
    EXPECT_GT(*out->shots.back().counter, *out->shots.front().counter);
}

// Plays a compositing manager's part on the display: owns its selection, so the
// display is taken for one that a manager draws, and draws on the root as a manager
// that repaints from a window list it read before the last change would.
// `draws_windows`: it redirects the windows as a real manager does, so the server no
// longer shows them on the screen: only what it repaints is there.
struct StandInCompositor {
    std::unique_ptr<Connection> c;
    xcb_window_t owner = 0;
    explicit StandInCompositor(bool draws_windows = false) {
        auto opened = Connection::open();
        if (!opened.ok()) return;
        c = std::move(*opened);
        if (draws_windows) {
            std::free(xcb_composite_query_version_reply(c->get(), xcb_composite_query_version(c->get(), 0, 4), nullptr));
            xcb_composite_redirect_subwindows(c->get(), c->root(), XCB_COMPOSITE_REDIRECT_MANUAL);
        }
        owner = xcb_generate_id(c->get());
        xcb_create_window(c->get(), XCB_COPY_FROM_PARENT, owner, c->root(), -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(c->get(), owner, c->atom(("_NET_WM_CM_S" + std::to_string(c->screen())).c_str()),
                                XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c->get(), xcb_get_input_focus(c->get()), nullptr));
    }
    bool ok() const { return c && owner; }
    // Draws `colour` over `box` of the root, over the windows there too.
    void repaint(const xcb_rectangle_t& box, std::uint32_t colour) {
        auto* xc = c->get();
        const auto gc = xcb_generate_id(xc);
        const std::array<std::uint32_t, 2> values{colour, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
        xcb_create_gc(xc, gc, c->root(), XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values.data());
        xcb_poly_fill_rectangle(xc, c->root(), gc, 1, &box);
        xcb_free_gc(xc, gc);
        std::free(xcb_get_input_focus_reply(xc, xcb_get_input_focus(xc), nullptr));
    }
};

// A window that draws where nothing of it shows (a video behind a full-screen game) makes
// no frame: the picture did not change. (Every frame of a 1080p display is read, handed
// on and encoded: a hidden window drawing must not cost that.) A window that draws where
// it shows does. Also under a compositing manager that draws the windows itself, where
// the screen tells nothing of their drawing until it repaints.
void drawing_where_nothing_shows(bool manager);

TEST(X11ComposedDisplay, AWindowThatDrawsWhereNothingOfItShowsMakesNoFrame) {
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "under a compositing manager" : "no compositing manager");
        drawing_where_nothing_shows(manager);
    }
}

void drawing_where_nothing_shows(bool manager) {
    ComposeDesktop d;
    ASSERT_TRUE(d.x.ok());
    std::optional<StandInCompositor> compositor;
    if (manager) {
        compositor.emplace(/*draws_windows=*/true);
        ASSERT_TRUE(compositor->ok());
    }
    Bystander other;
    TestWindows windows;
    const auto video = windows.make(window_at("Video", 20, 200, 200, 120, 0x00ff00, other.pid()));
    ASSERT_NE(video, 0u);
    TestGame game(full_screen_game("Game Over The Video", /*frozen=*/true));
    ASSERT_TRUE(d.wait_windows(2));
    windows.lower(video);
    const auto marker = windows.make(window_at("Marker", 560, 180, 60, 60, 0x0000ff, other.pid()));
    ASSERT_NE(marker, 0u);
    ASSERT_NE(windows.make(window_at("Red", 300, 10, 200, 100, 0xff0000, static_cast<std::uint32_t>(getpid()))), 0u);
    ASSERT_TRUE(d.wait_windows(4));

    auto out = std::make_shared<ShotFrames>();
    out->counter_width = kShotW;
    auto stream = d.start(ContentFilter::display_excluding_applications(
                              d.content()->displays.at(0), {SCRunningApplication{getpid(), "", ""}}, {}),
                          out);
    ASSERT_TRUE(out->wait([&] { return !out->shots.empty() && out->shots.back().counter && out->shots.back().at_blue == kBlue; }));
    std::size_t before = 0;
    {
        std::lock_guard lk(out->mu);
        before = out->shots.size();
    }
    // The video plays at 40 pictures a second behind the game, then the marker changes.
    for (int i = 0; i < 12; ++i) {
        windows.paint(video, i % 2 ? 0x00ff00 : 0xffff00);
        std::this_thread::sleep_for(25ms);
    }
    windows.paint(marker, 0xffff00);
    ASSERT_TRUE(out->wait([&] { return out->shots.back().at_blue == kYellow; })) << "the marker's change made no frame";
    std::lock_guard lk(out->mu);
    EXPECT_LE(out->shots.size() - before, 2u) << "the hidden video's drawing made frames";
    for (std::size_t i = before; i < out->shots.size(); ++i) EXPECT_EQ(out->shots[i].red, 0u);
}

// Pixels of the left-out process's red in a picture of the whole screen.
std::size_t red_pixels(const std::vector<std::uint8_t>& picture) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < picture.size(); i += 4)
        n += picture[i] < 40 && picture[i + 1] < 40 && picture[i + 2] > 215;
    return n;
}

// What a frame of the capture thread has at hand, on a connection of its own: the
// extensions' versions asked, a shared segment of the whole screen and the root's damage.
struct FrameTools {
    std::unique_ptr<Connection> c;
    xcb_connection_t* xc = nullptr;
    std::optional<SharedSegment> segment;
    std::uint32_t root_damage = 0;
    const Rect area{0, 0, double(kShotW), double(kShotH)};
    FrameTools() {
        auto opened = Connection::open();
        if (!opened.ok()) return;
        c = std::move(*opened);
        xc = c->get();
        std::free(xcb_composite_query_version_reply(xc, xcb_composite_query_version(xc, 0, 4), nullptr));
        std::free(xcb_damage_query_version_reply(xc, xcb_damage_query_version(xc, 1, 1), nullptr));
        std::free(xcb_xfixes_query_version_reply(xc, xcb_xfixes_query_version(xc, 4, 0), nullptr));
        segment = attach_shared_segment(xc, kShotW * kShotH * 4);
        root_damage = xcb_generate_id(xc);
        xcb_damage_create(xc, root_damage, c->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    ~FrameTools() {
        if (!c) return;
        xcb_damage_destroy(xc, root_damage);
        if (segment) {
            xcb_shm_detach(xc, segment->seg);
            shmdt(segment->at);
        }
        std::free(xcb_get_input_focus_reply(xc, xcb_get_input_focus(xc), nullptr));
    }
    bool ok() const { return c && segment; }
    std::vector<std::uint8_t> shared() const { return {segment->at, segment->at + kShotW * kShotH * 4}; }
    // A frame read into the shared segment (`shared`), or through the connection into
    // `local` (as where the server has no MIT-SHM), into `picture`: both filled with grey
    // first, so a frame not made leaves no picture of an earlier one.
    ComposedDisplay::Frame frame(ComposedDisplay& composed, bool through_shm, std::vector<std::uint8_t>& picture) {
        std::memset(segment->at, 0x7f, kShotW * kShotH * 4);
        local.assign(kShotW * kShotH * 4, 0x7f);
        const auto made = composed.read_kept(
            area, through_shm ? ComposedDisplay::Into{segment->seg, nullptr} : ComposedDisplay::Into{0, local.data()},
            root_damage);
        picture = through_shm ? shared() : local;
        return made;
    }
    std::vector<std::uint8_t> local;
    // The root's picture; `sequence`: the number of the request that read it.
    std::vector<std::uint8_t> root(unsigned int* sequence = nullptr) const {
        const auto asked = xcb_get_image(xc, XCB_IMAGE_FORMAT_Z_PIXMAP, c->root(), 0, 0, kShotW, kShotH, ~0u);
        if (sequence) *sequence = asked.sequence;
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(xc, asked, nullptr));
        const std::uint8_t* data = r ? xcb_get_image_data(r.get()) : nullptr;
        return data ? std::vector<std::uint8_t>(data, data + kShotW * kShotH * 4) : std::vector<std::uint8_t>{};
    }
};

Colour colour_at(const std::vector<std::uint8_t>& picture, std::size_t x, std::size_t y) {
    const std::uint8_t* p = &picture[(y * kShotW + x) * 4];
    return Colour{p[0], p[1], p[2]};
}

// Gives `window` the shape `rects` (its own coordinates), bounding and clip alike, as a
// shaped program's window has; returns once the server handled it.
void shape_window(FrameTools& t, xcb_window_t window, std::vector<xcb_rectangle_t> rects) {
    for (const auto kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_CLIP})
        xcb_shape_rectangles(t.xc, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                             static_cast<std::uint32_t>(rects.size()), rects.data());
    std::free(xcb_get_input_focus_reply(t.xc, xcb_get_input_focus(t.xc), nullptr));
}

// A private display with nothing on it, a process of another program to own windows,
// and what a frame has at hand.
struct BareDesktop {
    PrivateX x{int(kShotW), int(kShotH)};
    Bystander other;
    FrameTools t;
    bool ok() const { return x.ok() && t.ok(); }
};

// The two ways a frame's picture is read: into shared memory, and through the connection
// (a server without MIT-SHM).
enum class FrameWay { Shared, Connection };

std::string way_name(FrameWay way) { return way == FrameWay::Shared ? "shared memory" : "the connection"; }

// The top-level window whose `_NET_WM_PID` is `pid`.
xcb_window_t window_of(Connection& c, pid_t pid) {
    auto* xc = c.get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(xc, xcb_query_tree(xc, c.root()), nullptr));
    if (!tree) return 0;
    const auto atom = c.atom("_NET_WM_PID");
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
            xc, xcb_get_property(xc, 0, kids[i], atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (p && xcb_get_property_value_length(p.get()) == 4 &&
            *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())) == std::uint32_t(pid))
            return kids[i];
    }
    return 0;
}

// A still full-screen game on a private display, a process of another program to own
// windows, and what a frame has at hand.
struct StillGame {
    ComposeDesktop d;
    TestGame game;
    Bystander other;
    FrameTools t;
    explicit StillGame(const char* title) : game(full_screen_game(title, /*frozen=*/true)) {}
    bool ok() { return d.x.ok() && d.wait_windows(1) && t.ok(); }
};

// The picture put together from the windows' own pictures is the screen's without the
// left-out window, over a still full-screen game with another program's window in the
// rows of the left-out one, read into shared memory or through the connection alike.
// Made again where the game then drew beneath the hole only, it shows that too.
TEST(X11ComposedDisplay, ThePictureIsTheScreensWithoutTheLeftOutWindowHoweverItIsRead) {
    StillGame still("Still Game");
    ASSERT_TRUE(still.ok());
    ComposeDesktop& d = still.d;
    TestGame& game = still.game;
    Bystander& other = still.other;
    FrameTools& t = still.t;
    TestWindows windows;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        const auto root = t.root();
        if (!root.empty() && sim::decode_counter(root.data(), kShotW, kShotH, kShotW * 4)) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(windows.make(window_at("Blue", 520, 40, 100, 120, 0x0000ff, other.pid())), 0u);
    ASSERT_NE(windows.make(window_at("Red", 300, 10, 200, 100, 0xff0000, static_cast<std::uint32_t>(getpid()))), 0u);
    ASSERT_TRUE(d.wait_windows(3));
    ComposedDisplay composed(*t.c, {static_cast<std::uint32_t>(getpid())});
    ASSERT_TRUE(composed.start());

    // Each way reads after the other, so each finds what the one before left behind;
    // outside the left-out window's box, both are the root's picture.
    auto all_ways = [&](std::vector<std::uint8_t>& kept, std::vector<std::uint8_t>& read) {
        ASSERT_EQ(t.frame(composed, true, kept), ComposedDisplay::Frame::Made);
        ASSERT_EQ(t.frame(composed, false, read), ComposedDisplay::Frame::Made);
        const auto root = t.root();
        ASSERT_EQ(red_pixels(root), 200u * 100u);
        std::size_t differ = 0;
        for (std::size_t y = 0; y < kShotH; ++y)
            for (std::size_t x = 0; x < kShotW; ++x)
                if ((x < 300 || x >= 500 || y < 10 || y >= 110) && colour_at(kept, x, y) != colour_at(root, x, y))
                    ++differ;
        EXPECT_EQ(differ, 0u) << "pixels outside the left-out window differ from the screen's";
    };
    std::vector<std::uint8_t> kept, read;
    all_ways(kept, read);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(red_pixels(kept), 0u) << "the left-out window is in the picture";
    EXPECT_TRUE(sim::decode_counter(kept.data(), kShotW, kShotH, kShotW * 4)) << "the game is not beneath it";
    EXPECT_EQ(colour_at(kept, 560, 100), kBlue);
    EXPECT_TRUE(kept == read) << "the picture read through the connection differs";

    // The game draws a green square beneath the hole only: the next kept picture is
    // made again just there (from the game's damage; the root's shows nothing of it).
    const auto game_window = window_of(*t.c, game.pid());
    ASSERT_NE(game_window, 0u);
    const auto gc = xcb_generate_id(t.xc);
    const std::uint32_t green = 0x00ff00;
    xcb_create_gc(t.xc, gc, game_window, XCB_GC_FOREGROUND, &green);
    const xcb_rectangle_t square{340, 30, 100, 60};
    xcb_poly_fill_rectangle(t.xc, game_window, gc, 1, &square);
    xcb_free_gc(t.xc, gc);
    all_ways(kept, read);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(colour_at(kept, 390, 60), (Colour{0, 255, 0})) << "the game's change beneath the hole is not there";
    EXPECT_EQ(red_pixels(kept), 0u);
    EXPECT_TRUE(kept == read);
}

// A left-out window that moves, or is mapped, after the window list was read and before
// the frame is (its event comes only after the read) is in no picture: not in that frame,
// made in either way, nor in the next. A window mapped meanwhile may be left out: its
// frame may be not made, rather than shown with it; so may a frame already shown
// (another program's window, as a window manager's) that a window of the left-out
// process was put in and shown inside (the root hears only that it left it). Where the
// hole lands on another program's window, or another program's window moves into the
// hole meanwhile, that window is shown (where it is, or where the list had it a moment
// before) or the frame is not made, never painted over by what lies beneath it.
TEST(X11ComposedDisplay, ALeftOutWindowThatMovesOrIsMappedWhileTheFrameIsReadIsNotInIt) {
    StillGame still("Game Beneath");
    ASSERT_TRUE(still.ok());
    Bystander& other = still.other;
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    enum class Change { Moved, MovedOntoAnother, AnotherMovedUnder, Mapped, Framed };
    const std::array<const char*, 5> names{"moved", "moved onto another window", "another window moved under it",
                                           "mapped", "framed"};
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        for (const Change change : {Change::Moved, Change::MovedOntoAnother, Change::AnotherMovedUnder, Change::Mapped,
                                    Change::Framed}) {
            SCOPED_TRACE(way_name(way) + ", " + names[static_cast<std::size_t>(change)]);
            TestWindows windows;
            ASSERT_NE(windows.make(window_at("Blue", 520, 40, 100, 120, 0x0000ff, other.pid())), 0u);
            // Another program's window outside the left-out one's rows, beneath it.
            const bool yellow_too = change == Change::MovedOntoAnother || change == Change::AnotherMovedUnder;
            const auto yellow =
                yellow_too ? windows.make(window_at("Yellow", 420, 240, 60, 40, 0xffff00, other.pid())) : 0;
            const auto red = windows.make(window_at("Red", 100, 50, 120, 80, 0xff0000, self));
            ASSERT_NE(red, 0u);
            // Where it goes: rows of their own, over the game only.
            const auto elsewhere = window_at("Red Elsewhere", 380, 220, 120, 80, 0xff0000, self);
            std::uint32_t hidden = 0;
            if (change == Change::Mapped) {
                hidden = windows.make(elsewhere);
                ASSERT_NE(hidden, 0u);
                windows.unmap(hidden);
            }
            std::uint32_t shown_frame = 0;
            if (change == Change::Framed) {
                shown_frame = windows.make(window_at("Frame", 370, 200, 140, 110, 0x00ff00, other.pid()));
                TestWindows::Options o = elsewhere;
                o.mapped = false;
                hidden = windows.make(o);
                ASSERT_NE(shown_frame, 0u);
                ASSERT_NE(hidden, 0u);
            }
            std::function<void()> change_it = [&] {
                if (change == Change::Moved || change == Change::MovedOntoAnother) windows.move(red, 380, 220);
                if (change == Change::AnotherMovedUnder) windows.move(yellow, 130, 70);
                if (change == Change::Mapped) windows.map(hidden);
                if (change == Change::Framed) {
                    windows.reparent(hidden, shown_frame, 10, 20);
                    windows.map(hidden);
                }
            };
            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            auto frame = [&](std::vector<std::uint8_t>& picture) {
                composed.before_reads_for_testing(change_it);
                return t.frame(composed, way == FrameWay::Shared, picture) == ComposedDisplay::Frame::Made;
            };
            // Where the yellow window is once the change is made.
            const std::size_t yellow_x = change == Change::AnotherMovedUnder ? 150 : 450;
            const std::size_t yellow_y = change == Change::AnotherMovedUnder ? 90 : 260;
            std::vector<std::uint8_t> picture;
            if (frame(picture)) {
                EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
                EXPECT_EQ(colour_at(picture, 560, 100), kBlue) << "another program's window is not";
                if (yellow_too) {
                    const bool where_it_is = colour_at(picture, yellow_x, yellow_y) == kYellow;
                    const bool where_it_was = change == Change::AnotherMovedUnder && colour_at(picture, 450, 260) == kYellow;
                    EXPECT_TRUE(where_it_is || where_it_was) << "the window beneath the hole is not in the picture";
                }
            } else {
                EXPECT_NE(change, Change::Moved) << "the frame was not made";
            }
            // The next frame, after the events were handled as the stream handles them:
            // those the frame took first, then the connection's.
            auto next_event = [&] {
                xcb_generic_event_t* ev = composed.next_held_event();
                return ev ? ev : xcb_poll_for_event(t.xc);
            };
            while (xcb_generic_event_t* ev = next_event()) {
                composed.on_event(ev);
                std::free(ev);
            }
            change_it = nullptr;
            EXPECT_TRUE(frame(picture));
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the next picture";
            if (yellow_too) {
                EXPECT_EQ(colour_at(picture, yellow_x, yellow_y), kYellow);
            }
        }
    }
}

// Pixels of a window manager's frame's green in a picture of the whole screen.
std::size_t green_pixels(const std::vector<std::uint8_t>& picture) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < picture.size(); i += 4)
        n += picture[i] < 40 && picture[i + 1] > 215 && picture[i + 2] < 40;
    return n;
}

// A window manager's frame (a window of another process) around a window of the
// left-out process is left out whole, its title bar too, in either way of making the
// picture: found from what the frame holds, whether the manager listed the
// client before it showed the frame, lists it only after (openbox shows a new frame
// first, and a busy one lists it long after), or keeps no list at all; and where the
// client sits in a wrapper window of the frame.
TEST(X11ComposedDisplay, AFrameAroundALeftOutWindowIsLeftOutWholeBeforeItsClientIsListed) {
    StillGame still("Game Beneath Frames");
    ASSERT_TRUE(still.ok());
    Bystander& manager = still.other;
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    enum class List { First, Later, None };
    struct Case {
        const char* name;
        List list;
        bool wrapper;
    };
    const Case cases[] = {
        {"listed first", List::First, false},
        {"listed later", List::Later, false},
        {"no list", List::None, false},
        {"in a wrapper, listed later", List::Later, true},
    };
    for (const Case& c : cases) {
        for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
            SCOPED_TRACE(std::string(c.name) + ", " + way_name(way));
            TestWindows windows;
            const auto blue = windows.make(window_at("Blue", 520, 40, 100, 120, 0x0000ff, manager.pid()));
            ASSERT_NE(blue, 0u);
            TestWindows::Options f = window_at("Frame", 100, 50, 208, 128, 0x00ff00, manager.pid());
            f.mapped = false;
            const auto frame = windows.make(f);
            ASSERT_NE(frame, 0u);
            std::uint32_t holder = frame;
            if (c.wrapper) {
                TestWindows::Options w = window_at("", 4, 24, 200, 100, 0x00ff00, manager.pid());
                w.parent = frame;
                holder = windows.make(w);
                ASSERT_NE(holder, 0u);
            }
            TestWindows::Options client = window_at("Vantle", c.wrapper ? 0 : 4, c.wrapper ? 0 : 24, 200, 100, 0xff0000, self);
            client.parent = holder;
            const auto ui = windows.make(client);
            ASSERT_NE(ui, 0u);
            if (c.list == List::None) windows.forget_managed();
            if (c.list == List::First) windows.list_managed({blue, ui});
            if (c.list == List::Later) windows.list_managed({blue});
            windows.map(frame);

            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            ASSERT_EQ(red_pixels(t.root()), 200u * 100u) << "the root's picture shows no window to leave out";
            std::vector<std::uint8_t> picture;
            const bool made = t.frame(composed, way == FrameWay::Shared, picture) == ComposedDisplay::Frame::Made;
            EXPECT_TRUE(made) << "the frame was not made";
            if (!made) continue;
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            EXPECT_EQ(green_pixels(picture), 0u) << "its frame is in the picture";
            EXPECT_TRUE(sim::decode_counter(picture.data(), kShotW, kShotH, kShotW * 4)) << "the game is not beneath";
            EXPECT_EQ(colour_at(picture, 560, 100), kBlue) << "another program's window is not in the picture";
        }
    }
}


// A frame made in `way` into `picture` after the events that came were handled as the
// stream handles them: those a frame took first, then the connection's (all the server
// sent so far); false when it was not made.
bool frame_after_events(ComposedDisplay& composed, FrameTools& t, FrameWay way, std::vector<std::uint8_t>& picture) {
    std::free(xcb_get_input_focus_reply(t.xc, xcb_get_input_focus(t.xc), nullptr));
    auto next_event = [&] {
        xcb_generic_event_t* ev = composed.next_held_event();
        return ev ? ev : xcb_poll_for_event(t.xc);
    };
    while (xcb_generic_event_t* ev = next_event()) {
        composed.on_event(ev);
        std::free(ev);
    }
    return t.frame(composed, way == FrameWay::Shared, picture) == ComposedDisplay::Frame::Made;
}

// A window of the left-out process shown and moved while a frame is read (as a window
// manager shows a new frame off the screen and then moves it on), over the bare root: no
// picture shows it, in either way of making it, neither that frame nor the next ones (the
// root's picture where it went is not taken for the background).
TEST(X11ComposedDisplay, ALeftOutWindowShownAndMovedWhileTheFrameIsReadIsInNoPicture) {
    PrivateX x{int(kShotW), int(kShotH)};
    ASSERT_TRUE(x.ok());
    FrameTools t;
    ASSERT_TRUE(t.ok());
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way));
        TestWindows windows;
        TestWindows::Options o = window_at("Vantle", int(kShotW), int(kShotH), 120, 80, 0xff0000, self);
        o.mapped = false;
        const auto ui = windows.make(o);
        ASSERT_NE(ui, 0u);
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));
        auto show = [&] {
            windows.map(ui);
            windows.move(ui, 100, 200);
            ASSERT_EQ(red_pixels(t.root()), 120u * 80u) << "the root's picture shows no window to leave out";
        };
        composed.before_reads_for_testing(show);
        const bool made = frame_after_events(composed, t, way, picture);
        composed.before_reads_for_testing(nullptr);
        if (made) {
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the frame it came in";
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(frame_after_events(composed, t, way, picture)) << "frame " << i << " after it was not made";
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in frame " << i << " after it came";
        }
    }
}

// A frame (another program's window, as a window manager's) found holding a window of
// the left-out process stays left out, whatever it holds later, until it is itself
// hidden: the manager may take the client out of it before it hides it (fluxbox), and a
// client destroyed inside it tells the root nothing (the frame may still show it). A
// client put in a frame and destroyed before any read saw it there counts as well (the
// server still names its maker); one whose maker nobody can name any more (its
// connection closed: the UI exited) leaves the frame out too (until it draws again).
TEST(X11ComposedDisplay, AFrameThatHeldALeftOutWindowStaysLeftOutUntilItIsHidden) {
    StillGame still("Game Beneath Closed Windows");
    ASSERT_TRUE(still.ok());
    Bystander& manager = still.other;
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    enum class End { TakenOut, Destroyed, PutInAndDestroyed, PutInAndItsClientGone, PutInHiddenFrameAndDestroyed };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"taken out of its frame", End::TakenOut},
        {"destroyed in its frame", End::Destroyed},
        {"put in and destroyed between two reads", End::PutInAndDestroyed},
        {"put in, its client gone between two reads", End::PutInAndItsClientGone},
        {"put in a frame shown only after a read, and destroyed", End::PutInHiddenFrameAndDestroyed},
    };
    for (const Case& c : cases) {
        for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
            SCOPED_TRACE(std::string(c.name) + ", " + way_name(way));
            TestWindows windows;
            auto ui = std::make_unique<TestWindows>();
            ASSERT_NE(windows.make(window_at("Blue", 520, 40, 100, 120, 0x0000ff, manager.pid())), 0u);
            const bool shown_later = c.end == End::PutInHiddenFrameAndDestroyed;
            TestWindows::Options f = window_at("Frame", 100, 50, 208, 128, 0x00ff00, manager.pid());
            f.mapped = !shown_later;
            const auto frame = windows.make(f);
            ASSERT_NE(frame, 0u);
            const bool put_in_later = c.end != End::TakenOut && c.end != End::Destroyed;
            TestWindows::Options client = window_at("Vantle", 4, 24, 200, 100, 0xff0000, self);
            client.parent = put_in_later ? 0 : frame;
            client.mapped = !put_in_later;
            const auto inside = ui->make(client);
            ASSERT_NE(inside, 0u);
            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            auto frame_now = [&](std::vector<std::uint8_t>& picture, FrameWay way) {
                return frame_after_events(composed, t, way, picture);
            };
            std::vector<std::uint8_t> picture;
            ASSERT_TRUE(frame_now(picture, way));
            EXPECT_EQ(red_pixels(picture), 0u);
            EXPECT_EQ(green_pixels(picture), put_in_later && !shown_later ? 208u * 128u : 0u);

            switch (c.end) {
                case End::TakenOut:
                    ui->unmap(inside);
                    windows.reparent(inside, 0, 100, 50);
                    break;
                case End::Destroyed:
                    ui->destroy(inside);
                    break;
                case End::PutInAndDestroyed:
                case End::PutInAndItsClientGone:
                    windows.reparent(inside, frame, 4, 24);
                    ui->map(inside);
                    if (c.end == End::PutInAndDestroyed) ui->destroy(inside);
                    else ui.reset();
                    break;
                case End::PutInHiddenFrameAndDestroyed: {
                    windows.reparent(inside, frame, 4, 24);
                    ui->map(inside);
                    // A read while the frame is not shown yet.
                    std::vector<std::uint8_t> before;
                    EXPECT_TRUE(frame_now(before, way));
                    windows.map(frame);
                    ui->destroy(inside);
                    break;
                }
            }
            // The root's windows change otherwise too: the list is read again.
            windows.list_managed({});
            ASSERT_TRUE(frame_now(picture, way));
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            EXPECT_EQ(green_pixels(picture), 0u) << "the frame that held it is in the picture";
            EXPECT_EQ(colour_at(picture, 560, 100), kBlue) << "another program's window is not";
            // Hidden, and shown again holding nothing: it is another window now.
            windows.unmap(frame);
            windows.map(frame);
            ASSERT_TRUE(frame_now(picture, way));
            EXPECT_EQ(red_pixels(picture), 0u);
            EXPECT_EQ(green_pixels(picture), 208u * 128u) << "the frame hidden and shown again is still left out";
        }
    }
}

// Another program's window that grows beneath a left-out one (a manager's frame made
// larger) holds what the screen showed there (the server fills its new picture so until
// the window draws it): the left-out window. That is in no picture, in either way of
// making it; once the window drew itself, its picture is.
TEST(X11ComposedDisplay, AWindowThatGrowsBeneathALeftOutOneNeverShowsItsPicture) {
    StillGame still("Game Beneath A Growing Window");
    ASSERT_TRUE(still.ok());
    Bystander& other = still.other;
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way));
        TestWindows windows;
        const auto blue = windows.make(window_at("Blue", 300, 100, 100, 100, 0x0000ff, other.pid()));
        ASSERT_NE(blue, 0u);
        ASSERT_NE(windows.make(window_at("Red", 350, 80, 150, 150, 0xff0000, self)), 0u);
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));
        EXPECT_EQ(red_pixels(picture), 0u);

        windows.resize(blue, 180, 120, /*fill=*/false);
        const bool made = frame_after_events(composed, t, way, picture);
        EXPECT_TRUE(made) << "the recording waits for the window's drawing";
        if (made) {
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            EXPECT_EQ(colour_at(picture, 320, 150), kBlue) << "the window outside the hole is not in the picture";
        }
        windows.paint(blue, 0x0000ff);
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));
        EXPECT_EQ(red_pixels(picture), 0u);
        EXPECT_EQ(colour_at(picture, 450, 200), kBlue) << "the part it drew is not in the picture";
    }
}

// A window that grew beneath a small left-out one and never draws (its program is busy):
// the frames go on, the window painted all but where the left-out window lay (its
// picture there may hold that window), and nothing is told as a change still to come (a
// frame at every pass of the capture thread).
TEST(X11ComposedDisplay, AWindowThatGrewAndNeverDrewIsPaintedButWhereTheLeftOutOneLay) {
    StillGame still("Game Beneath A Window That Never Draws");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way));
        TestWindows windows;
        const auto blue = windows.make(window_at("Blue", 300, 100, 100, 100, 0x0000ff, still.other.pid()));
        ASSERT_NE(blue, 0u);
        ASSERT_NE(windows.make(window_at("Red", 310, 110, 20, 20, 0xff0000, self)), 0u);
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));

        windows.resize(blue, 200, 200, /*fill=*/false);
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_TRUE(frame_after_events(composed, t, way, picture));
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            EXPECT_EQ(colour_at(picture, 370, 170), kBlue) << "the window is not painted beside the left-out one";
            EXPECT_EQ(colour_at(picture, 350, 190), kBlue);
        }
        const auto next = composed.next_change();
        EXPECT_FALSE(next) << "a change is still to come";
    }
}

// Another program's new window mapped over the UI's window: one that keeps no
// background holds the UI's picture there (the server fills it from the screen) until it
// draws, and a popup (a menu, a tooltip) that keeps one is drawn by its program a moment
// after it is mapped. Until the window drew, the frames go on with what lies beneath it
// (in the kept way, every frame is made); once it drew, it is in them whole.
TEST(X11ComposedDisplay, ANewWindowMappedOverALeftOutOneShowsWhatLiesBeneathItUntilItDraws) {
    StillGame still("Game Beneath A New Window");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        for (const bool popup : {false, true}) {
            SCOPED_TRACE(way_name(way) + (popup ? ", a popup with a background" : ", a window without one"));
            TestWindows windows;
            ASSERT_NE(windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self)), 0u);
            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            std::vector<std::uint8_t> before, picture;
            ASSERT_TRUE(frame_after_events(composed, t, way, before));
            EXPECT_EQ(red_pixels(before), 0u);

            TestWindows::Options o = window_at("Other Dialog", 80, 40, 200, 140, 0x00ff00, still.other.pid());
            o.background = popup;
            o.override_redirect = popup;
            const auto dialog = windows.make(o);
            ASSERT_NE(dialog, 0u);
            if (!popup) {
                ASSERT_EQ(red_pixels(t.root()), 120u * 80u) << "the new window's picture does not hold the UI's";
            }
            const bool made = frame_after_events(composed, t, way, picture);
            EXPECT_TRUE(made) << "the recording waits for the new window's drawing";
            if (made) {
                EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
                EXPECT_EQ(green_pixels(picture), 0u) << "the window is in the picture before it drew";
                EXPECT_EQ(colour_at(picture, 90, 45), colour_at(before, 90, 45)) << "what lies beneath it is not";
                EXPECT_EQ(colour_at(picture, 150, 90), colour_at(before, 150, 90));
                EXPECT_EQ(colour_at(picture, 270, 170), colour_at(before, 270, 170));
            }
            windows.paint(dialog, 0x00ff00);
            ASSERT_TRUE(frame_after_events(composed, t, way, picture));
            EXPECT_EQ(red_pixels(picture), 0u);
            EXPECT_EQ(green_pixels(picture), 200u * 140u) << "the window that drew is not in the picture";
        }
    }
}

// Another program's window made hidden and shown over the UI's window, again and again:
// a popup that keeps a background (a menu, a tooltip: the server paints it as it maps it,
// and that may be all it ever draws) is in the first frame made after it is shown, whole,
// each time, with no change still to come; a window that keeps none, of which only a bar
// inside it is drawn (a manager's frame whose client is still to come), is not in the
// frames (what lies beneath it is, never the UI) until it drew all of itself.
TEST(X11ComposedDisplay, AWindowShownOverALeftOutOneIsInTheFirstFrameOnceItIsDrawnWhole) {
    StillGame still("Game Beneath A Popup Shown Again");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        for (const bool popup : {true, false}) {
            SCOPED_TRACE(way_name(way) + (popup ? ", a popup with a background" : ", a frame with only its bar drawn"));
            TestWindows windows;
            ASSERT_NE(windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self)), 0u);
            TestWindows::Options o = window_at("Other Popup", 80, 40, 200, 140, 0x00ff00, still.other.pid());
            o.override_redirect = true;
            o.background = popup;
            o.mapped = false;
            const auto shown = windows.make(o);
            ASSERT_NE(shown, 0u);
            if (!popup) {
                TestWindows::Options bar = window_at("Bar", 0, 0, 200, 20, 0x00ff00);
                bar.parent = shown;
                ASSERT_NE(windows.make(bar), 0u);
            }
            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            std::vector<std::uint8_t> before, picture;
            ASSERT_TRUE(frame_after_events(composed, t, way, before));
            EXPECT_EQ(red_pixels(before), 0u);
            for (int showing = 0; showing < 2; ++showing) {
                SCOPED_TRACE("showing " + std::to_string(showing));
                windows.map(shown);
                if (!popup) {
                    ASSERT_GT(red_pixels(t.root()), 0u) << "the window's picture does not hold the UI's";
                }
                const bool made = frame_after_events(composed, t, way, picture);
                EXPECT_TRUE(made) << "the recording waits for the window";
                if (made) {
                    EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
                    if (popup) {
                        EXPECT_EQ(green_pixels(picture), 200u * 140u) << "the popup is not in the picture whole";
                        EXPECT_FALSE(composed.next_change()) << "a change is still to come";
                    } else {
                        EXPECT_EQ(green_pixels(picture), 0u) << "the window is in the picture before it drew";
                        EXPECT_EQ(colour_at(picture, 150, 90), colour_at(before, 150, 90))
                            << "what lies beneath it is not";
                    }
                }
                windows.unmap(shown);
                ASSERT_TRUE(frame_after_events(composed, t, way, picture));
                EXPECT_EQ(red_pixels(picture), 0u);
                EXPECT_EQ(green_pixels(picture), 0u) << "the hidden window is in the picture";
            }
        }
    }
}

// Another program's new window over the UI's window that keeps no background (its
// picture holds the UI's until it draws), listed by a frame's read of the windows before
// the capture thread handled its map: that frame shows what lies beneath it, never the
// UI, in either way of making the picture; once the window drew, it is in the picture.
TEST(X11ComposedDisplay, AWindowListedBeforeItsMapIsHandledShowsNoUIUntilItDraws) {
    StillGame still("Game Beneath A Window Mapped Before A Read");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way));
        TestWindows windows;
        ASSERT_NE(windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self)), 0u);
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> before, picture;
        ASSERT_TRUE(frame_after_events(composed, t, way, before));
        TestWindows::Options o = window_at("Other Dialog", 80, 40, 200, 140, 0x00ff00, still.other.pid());
        o.background = false;
        const auto dialog = windows.make(o);
        ASSERT_NE(dialog, 0u);
        // (A round trip: its events are queued.)
        ASSERT_EQ(red_pixels(t.root()), 120u * 80u) << "the new window's picture does not hold the UI's";
        // Its creation handled, its map not yet.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(t.xc)) {
            const bool created = (ev->response_type & 0x7F) == XCB_CREATE_NOTIFY &&
                                 reinterpret_cast<xcb_create_notify_event_t*>(ev)->window == dialog;
            composed.on_event(ev);
            std::free(ev);
            if (created) break;
        }
        const bool made = t.frame(composed, way == FrameWay::Shared, picture) == ComposedDisplay::Frame::Made;
        EXPECT_TRUE(made) << "the recording waits for the new window";
        if (made) {
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            EXPECT_EQ(green_pixels(picture), 0u) << "the window is in the picture before it drew";
            EXPECT_EQ(colour_at(picture, 150, 90), colour_at(before, 150, 90)) << "what lies beneath it is not";
        }
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));
        EXPECT_EQ(red_pixels(picture), 0u);
        windows.paint(dialog, 0x00ff00);
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));
        EXPECT_EQ(red_pixels(picture), 0u);
        EXPECT_EQ(green_pixels(picture), 200u * 140u) << "the window that drew is not in the picture";
    }
}

// Another program's new window that keeps a background (the server painted it as it was
// mapped) and never draws, mapped over the UI's window: in either way of making the
// picture, every frame made shows it whole or not at all, never with the UI's place cut
// out of it, the frame whose reads begin just before its wait ends and go on after it too;
// once its wait is over, a frame is made.
TEST(X11ComposedDisplay, ANewWindowThatNeverDrawsIsWholeInEveryFrameThatShowsIt) {
    StillGame still("Game Beneath A Window That Keeps A Background");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way));
        TestWindows windows;
        ASSERT_NE(windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self)), 0u);
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE(frame_after_events(composed, t, way, picture));

        TestWindows::Options o = window_at("Other Popup", 80, 40, 200, 140, 0x00ff00, still.other.pid());
        o.override_redirect = true;
        ASSERT_NE(windows.make(o), 0u);
        // The first frame's reads go on until the window's wait is over.
        bool first = true;
        composed.before_reads_for_testing([&] {
            if (!std::exchange(first, false)) return;
            auto waiting = [&] {
                const auto next = composed.next_change();
                return next && *next > std::chrono::steady_clock::now() + 5ms;
            };
            for (const auto until = std::chrono::steady_clock::now() + 10s;
                 waiting() && std::chrono::steady_clock::now() < until;)
                std::this_thread::yield();
            std::this_thread::sleep_for(10ms);  // and past it
        });
        bool after_wait = false;
        for (const auto until = std::chrono::steady_clock::now() + 60s; !after_wait && std::chrono::steady_clock::now() < until;) {
            if (!frame_after_events(composed, t, way, picture)) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            after_wait = !composed.next_change();
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window is in the picture";
            const std::size_t green = green_pixels(picture);
            EXPECT_TRUE(green == 0 || green == 200u * 140u) << green << " pixels of the new window's 200x140";
        }
        EXPECT_TRUE(after_wait) << "no frame after the window's wait";
        EXPECT_EQ(green_pixels(picture), 200u * 140u) << "the window is not whole after its wait";
    }
}

// A kept picture the server cannot make (it has no memory for one) is made again the
// next frame, which is then made; where the server keeps refusing, no frame is made (the
// root, with the left-out window in it, is never read instead) and after a few the
// stream is told to end.
TEST(X11ComposedDisplay, AKeptPictureTheServerRefusesIsMadeAgainAndNeverReadFromTheRoot) {
    StillGame still("Game Beneath A Refused Picture");
    ASSERT_TRUE(still.ok());
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    ASSERT_NE(windows.make(window_at("Blue", 520, 40, 100, 120, 0x0000ff, still.other.pid())), 0u);
    ASSERT_NE(windows.make(window_at("Red", 300, 10, 200, 100, 0xff0000, self)), 0u);
    for (const FrameWay way : {FrameWay::Shared, FrameWay::Connection}) {
        SCOPED_TRACE(way_name(way) + ", refused once");
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        composed.refuse_kept_pictures_for_testing(1);
        std::vector<std::uint8_t> picture;
        EXPECT_EQ(t.frame(composed, way == FrameWay::Shared, picture), ComposedDisplay::Frame::Unshown);
        EXPECT_EQ(composed.held(), ComposedDisplay::Held::Unread);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE("frame " + std::to_string(frame));
            ASSERT_EQ(t.frame(composed, way == FrameWay::Shared, picture), ComposedDisplay::Frame::Made);
            EXPECT_EQ(red_pixels(picture), 0u);
            EXPECT_EQ(colour_at(picture, 560, 100), kBlue);
            EXPECT_TRUE(sim::decode_counter(picture.data(), kShotW, kShotH, kShotW * 4));
        }
    }
    SCOPED_TRACE("refused for good");
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    composed.refuse_kept_pictures_for_testing(1000);
    std::vector<std::uint8_t> picture;
    int unshown = 0;
    for (; unshown < 100; ++unshown) {
        const auto frame = t.frame(composed, true, picture);
        if (frame == ComposedDisplay::Frame::Failed) break;
        ASSERT_EQ(frame, ComposedDisplay::Frame::Unshown);
    }
    EXPECT_GE(unshown, 2) << "the stream ends at the first refusal";
    EXPECT_LT(unshown, 100) << "the stream never ends";
}


// Where a compositing manager draws every window on the root, the root shows a window
// where it was until the manager has drawn the root there from a list read after the
// change: xcompmgr held still after the window was hidden or moved, and a stand-in that
// draws the window there once more (as from a list it read before the change) after the
// root was drawn there without it. A left-out window's places are not read from the root
// again: no picture holds it, the other window beneath its place shows, and so does the
// window where the manager draws it once it is shown again.
TEST(X11ComposedDisplay, UnderACompositingManagerNoPictureHoldsALeftOutWindowWhateverTheOrderOfItsDrawing) {
    BareDesktop desk;
    ASSERT_TRUE(desk.ok());
    Bystander& other = desk.other;
    FrameTools& t = desk.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    for (const bool stand_in : {false, true}) {
        std::optional<testing::DesktopManager> xcompmgr;
        std::optional<StandInCompositor> compositor;
        if (stand_in) {
            compositor.emplace();
            ASSERT_TRUE(compositor->ok());
        } else {
            xcompmgr.emplace(testing::DesktopManager::Kind::Xcompmgr);
            ASSERT_TRUE(xcompmgr->ok());
        }
        // Waits until the root shows `red` pixels of the red window, none of them at
        // (250, 150): a manager drew it again.
        auto drawn = [&](std::size_t red) {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < until) {
                const auto root = t.root();
                if (red_pixels(root) == red && colour_at(root, 250, 150) != kRed) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(stand_in ? "stand-in, " : "xcompmgr, ") + (moved ? "moved" : "hidden"));
            TestWindows windows;
            ASSERT_NE(windows.make(window_at("Blue", 300, 60, 200, 200, 0x0000ff, other.pid())), 0u);
            // Partly over the other window, partly over the root.
            const auto red = windows.make(window_at("Red", 240, 100, 160, 100, 0xff0000, self));
            ASSERT_NE(red, 0u);
            ComposedDisplay composed(*t.c, {self});
            ASSERT_TRUE(composed.start());
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (red_pixels(t.root()) != 160u * 100u && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            std::vector<std::uint8_t> picture;
            ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
            EXPECT_EQ(red_pixels(picture), 0u);

            if (xcompmgr) xcompmgr->hold();
            if (moved) windows.move(red, 40, 240);
            else windows.unmap(red);
            if (compositor) {
                // The root drawn without it, then with it again from the old list.
                compositor->repaint(xcb_rectangle_t{240, 100, 160, 100}, 0x000000);
                ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
                EXPECT_EQ(red_pixels(picture), 0u);
                compositor->repaint(xcb_rectangle_t{240, 100, 160, 100}, 0xff0000);
            }
            EXPECT_EQ(colour_at(t.root(), 250, 150), kRed) << "the root does not show the window's last place";
            ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
            EXPECT_EQ(red_pixels(picture), 0u) << "the left-out window's last place is in the picture";
            EXPECT_EQ(colour_at(picture, 350, 150), kBlue) << "the other window is not where the hole is";
            if (xcompmgr) {
                xcompmgr->resume();
                ASSERT_TRUE(drawn(moved ? 160u * 100u : 0u)) << "the manager did not draw the root again";
            } else {
                compositor->repaint(xcb_rectangle_t{240, 100, 160, 100}, 0x000000);
                if (moved) compositor->repaint(xcb_rectangle_t{40, 240, 160, 100}, 0xff0000);
            }
            ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
            EXPECT_EQ(red_pixels(picture), 0u);
            EXPECT_EQ(colour_at(picture, 350, 150), kBlue);
            EXPECT_NE(colour_at(picture, 250, 150), kRed);
        }
    }
}

// A tray icon's program: a process of its own with its own connection to the display,
// which makes an unmapped 24x24 yellow window (naming no process) and then, when told,
// destroys it or exits (its connection closing with it).
class IconProgram {
public:
    IconProgram() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            xcb_connection_t* c = xcb_connect(nullptr, nullptr);
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            const xcb_window_t w = xcb_generate_id(c);
            const std::uint32_t yellow = 0xffff00;
            xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 24, 24, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL, &yellow);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            [[maybe_unused]] auto n = write(up[1], &w, sizeof w);
            char what = 0;
            while (read(down[0], &what, 1) == 1 && what == 'd') {
                xcb_destroy_window(c, w);
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                n = write(up[1], &w, sizeof w);
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
        if (pid_ < 0 || read(from_, &icon_, sizeof icon_) != sizeof icon_) icon_ = 0;
    }
    ~IconProgram() { exit(); }
    IconProgram(const IconProgram&) = delete;
    IconProgram& operator=(const IconProgram&) = delete;
    xcb_window_t icon() const { return icon_; }
    void destroy_icon() {
        xcb_window_t w = 0;
        if (write(to_, "d", 1) != 1 || read(from_, &w, sizeof w) != sizeof w) ADD_FAILURE() << "the icon's program is gone";
    }
    void exit() {
        if (pid_ <= 0) return;
        close(to_);
        close(from_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    xcb_window_t icon_ = 0;
};

// Another program's panel that is never hidden, into which a third program puts tray
// icons that come and go: each is made, taken in, shown and destroyed, or its program's
// connection closes, before any read saw it there, so nobody can name its maker any
// more. The panel is not the UI's (its client was never seen making a left-out window)
// and is in every picture, drawn or not; so is the panel's own picture where the icons
// lay.
TEST(X11ComposedDisplay, AnotherProgramsPanelWhoseTrayIconsComeAndGoIsInEveryPicture) {
    StillGame still("Game Beneath A Panel");
    ASSERT_TRUE(still.ok());
    Bystander& panel_maker = still.other;
    FrameTools& t = still.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows ui;
    ASSERT_NE(ui.make(window_at("Vantle", 20, 20, 100, 60, 0xff0000, self)), 0u);
    TestWindows windows;
    const auto panel = windows.make(window_at("Panel", 0, 300, 640, 60, 0x00ff00, panel_maker.pid()));
    ASSERT_NE(panel, 0u);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(green_pixels(picture), 640u * 60u);

    for (int i = 0; i < 6; ++i) {
        const bool program_gone = i % 2 == 0;
        SCOPED_TRACE("icon " + std::to_string(i) + (program_gone ? ", its program gone" : ", destroyed"));
        IconProgram tray;
        const auto icon = tray.icon();
        ASSERT_NE(icon, 0u);
        windows.reparent(icon, panel, 10 + 30 * i, 10);
        windows.map(icon);
        if (program_gone) tray.exit();
        else tray.destroy_icon();
        ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture)) << "no picture is made";
        EXPECT_EQ(red_pixels(picture), 0u);
        EXPECT_EQ(green_pixels(picture), 640u * 60u) << "the panel is not in the picture";
    }
}

// Under a compositing manager, the places the UI's window has been show the desktop's
// background as it is now: the colour the bare root shows (set by the desktop, with no
// background picture named, as xsetroot does), not black and not an old copy, and the
// new one once the desktop changes it.
TEST(X11ComposedDisplay, UnderACompositingManagerThePlacesTheUIHasBeenShowTheDesktopsBackground) {
    PrivateX x{int(kShotW), int(kShotH)};
    ASSERT_TRUE(x.ok());
    FrameTools t;
    ASSERT_TRUE(t.ok());
    StandInCompositor compositor;
    ASSERT_TRUE(compositor.ok());
    auto set_background = [&](std::uint32_t colour) {
        xcb_change_window_attributes(t.xc, t.c->root(), XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(t.xc, 0, t.c->root(), 0, 0, 0, 0);
        const std::uint32_t none = 0;
        xcb_change_property(t.xc, XCB_PROP_MODE_REPLACE, t.c->root(), t.c->atom("_XSETROOT_ID"), XCB_ATOM_PIXMAP, 32,
                            1, &none);
        std::free(xcb_get_input_focus_reply(t.xc, xcb_get_input_focus(t.xc), nullptr));
    };
    set_background(0x808080);
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    const auto red = windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self));
    ASSERT_NE(red, 0u);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    const Colour grey{128, 128, 128};
    EXPECT_EQ(colour_at(picture, 150, 90), grey) << "the background beneath the UI is not the desktop's";
    for (const auto& [to_x, to_y] : {std::pair{300, 100}, std::pair{450, 220}}) {
        windows.move(red, to_x, to_y);
        ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
        EXPECT_EQ(red_pixels(picture), 0u);
    }
    EXPECT_EQ(colour_at(picture, 150, 90), grey) << "a place the UI left is not the desktop's background";
    EXPECT_EQ(colour_at(picture, 350, 130), grey);
    EXPECT_EQ(colour_at(picture, 500, 250), grey);

    set_background(0x336699);
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    const Colour blueish{0x99, 0x66, 0x33};
    EXPECT_EQ(colour_at(picture, 150, 90), blueish) << "the desktop's new background is not where the UI has been";
    EXPECT_EQ(colour_at(picture, 500, 250), blueish);
    EXPECT_EQ(red_pixels(picture), 0u);
}

// Under a compositing manager that paints the bare root itself, the places the UI's
// window has been show what the manager paints there now: one that begins to paint it
// only after the display was first read (nothing changes on the root's windows or its
// properties), and a list read again while the manager still shows a window where the
// list has none (one gone, or one mapped since, not drawn yet) at a place where the root
// is looked at.
TEST(X11ComposedDisplay, UnderACompositingManagerThePlacesTheUIHasBeenShowWhatTheManagerPaintsThere) {
    PrivateX x{int(kShotW), int(kShotH)};
    ASSERT_TRUE(x.ok());
    FrameTools t;
    ASSERT_TRUE(t.ok());
    StandInCompositor compositor;
    ASSERT_TRUE(compositor.ok());
    // The root black until the manager paints it (its own window over it shows nothing yet).
    const std::uint32_t black = 0;
    xcb_change_window_attributes(t.xc, t.c->root(), XCB_CW_BACK_PIXEL, &black);
    xcb_clear_area(t.xc, 0, t.c->root(), 0, 0, 0, 0);
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    const auto red = windows.make(window_at("Vantle", 100, 50, 120, 80, 0xff0000, self));
    ASSERT_NE(red, 0u);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    const Colour grey{128, 128, 128};
    compositor.repaint(xcb_rectangle_t{0, 0, kShotW, kShotH}, 0x808080);
    // Frames until the UI's place shows it (for a while; the manager paints no more).
    bool shown = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !shown && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
        shown = colour_at(picture, 150, 90) == grey;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(shown) << "the UI's place shows " << int(colour_at(picture, 150, 90)[2]) << ","
                       << int(colour_at(picture, 150, 90)[1]) << "," << int(colour_at(picture, 150, 90)[0])
                       << ", not what the manager paints there";
    EXPECT_EQ(colour_at(picture, 600, 300), grey);
    // A yellow window the manager still shows in the upper left corner, where the list
    // has none, when the list is read again (the UI moved).
    compositor.repaint(xcb_rectangle_t{0, 0, 60, 40}, 0xffff00);
    windows.move(red, 300, 150);
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 150, 90), grey) << "a place the UI left is not what the manager paints there";
    EXPECT_EQ(colour_at(picture, 350, 190), grey);
}

// Under a compositing manager that draws the windows itself, the screen shows a window's
// drawing only once the manager repainted it, and only where the manager thinks it shows:
// one that still takes a shaped window above for its whole box repaints nothing under
// its cut-outs. The picture shows what each window drew wherever it shows, from the
// window's own picture: under the cut-outs too, never the old colour there.
TEST(X11ComposedDisplay, UnderACompositingManagerAWindowsDrawingIsInThePictureWhereverItShows) {
    BareDesktop desk;
    ASSERT_TRUE(desk.ok());
    Bystander& other = desk.other;
    FrameTools& t = desk.t;
    StandInCompositor compositor(/*draws_windows=*/true);
    ASSERT_TRUE(compositor.ok());
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    ASSERT_NE(windows.make(window_at("Vantle", 400, 220, 160, 100, 0xff0000, self)), 0u);
    const auto blue = windows.make(window_at("Blue", 100, 60, 240, 160, 0x0000ff, other.pid()));
    ASSERT_NE(blue, 0u);
    TestWindows::Options o = window_at("Plus", 160, 40, 120, 200, 0x00ff00, other.pid());
    o.override_redirect = true;
    o.mapped = false;
    const auto plus = windows.make(o);
    ASSERT_NE(plus, 0u);
    shape_window(t, plus, {{0, 80, 120, 40}, {40, 0, 40, 200}});
    windows.map(plus);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 170, 80), kBlue) << "the window under the cut-out is not in the picture";
    EXPECT_EQ(colour_at(picture, 220, 100), kGreen);

    // It draws yellow; the manager repaints it beside the plus's box only.
    windows.paint(blue, 0xffff00);
    for (const xcb_rectangle_t r : {xcb_rectangle_t{100, 60, 60, 160}, xcb_rectangle_t{280, 60, 60, 160}})
        compositor.repaint(r, 0xffff00);
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 120, 100), kYellow);
    EXPECT_EQ(colour_at(picture, 170, 80), kYellow) << "under the cut-out the window is as it was";
    EXPECT_EQ(colour_at(picture, 250, 200), kYellow);
    EXPECT_EQ(colour_at(picture, 220, 100), kGreen);
}

// Another program's shaped window (a plus in its box, as xeyes, a dock or a skinned
// player draws) over the UI's window and over another program's window that changes
// colour: it is painted only inside its shape; under its cut-outs lies what lies there,
// as it is now (the window beneath, the background where the UI is), never the UI; and
// when its shape changes, the picture follows.
TEST(X11ComposedDisplay, AShapedWindowIsPaintedOnlyInsideItsShape) {
    BareDesktop desk;
    ASSERT_TRUE(desk.ok());
    Bystander& other = desk.other;
    FrameTools& t = desk.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    ASSERT_NE(windows.make(window_at("Vantle", 60, 40, 160, 120, 0xff0000, self)), 0u);
    const auto blue = windows.make(window_at("Blue", 240, 40, 160, 120, 0x0000ff, other.pid()));
    ASSERT_NE(blue, 0u);
    TestWindows::Options o = window_at("Plus", 140, 20, 200, 160, 0x00ff00, other.pid());
    o.override_redirect = true;
    o.mapped = false;
    const auto plus = windows.make(o);
    ASSERT_NE(plus, 0u);
    auto shape = [&](std::vector<xcb_rectangle_t> rects) { shape_window(t, plus, std::move(rects)); };
    shape({{0, 60, 200, 40}, {80, 0, 40, 160}});
    windows.map(plus);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u) << "the UI shows through the shaped window's cut-outs";
    EXPECT_EQ(colour_at(picture, 240, 100), kGreen) << "the shaped window is not in the picture";
    EXPECT_EQ(colour_at(picture, 150, 50), colour_at(picture, 630, 350)) << "the background is not under the cut-out";
    EXPECT_EQ(colour_at(picture, 330, 50), kBlue);

    windows.paint(blue, 0xffff00);
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 330, 50), kYellow) << "the window under the cut-out is not as it is now";
    EXPECT_EQ(colour_at(picture, 390, 100), kYellow);
    EXPECT_EQ(colour_at(picture, 240, 100), kGreen);

    // Only the bar across is left: the window beneath shows where the bar down was.
    shape({{0, 60, 200, 40}});
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 250, 50), kYellow) << "what lies under the new cut-out is not in the picture";
    EXPECT_EQ(colour_at(picture, 240, 100), kGreen);
}

// Another program's window with an alpha channel (half-transparent red), partly over a
// blue window, next to the left-out one: painted the way the screen shows it. With no
// compositing manager the server shows its pixels as they are, unblended, and the
// picture is the screen's there; where a manager runs (it owns its selection), the
// window is put over what lies beneath it, as the manager blends it.
TEST(X11ComposedDisplay, AWindowWithAnAlphaChannelIsPaintedAsTheScreenShowsIt) {
    BareDesktop desk;
    ASSERT_TRUE(desk.ok());
    Bystander& other = desk.other;
    FrameTools& t = desk.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    ASSERT_NE(windows.make(window_at("Vantle", 400, 200, 160, 120, 0xff0000, self)), 0u);
    ASSERT_NE(windows.make(window_at("Blue", 100, 100, 200, 150, 0x0000ff, other.pid())), 0u);
    // A 32-bit visual with its own colour map; the background pixel is premultiplied:
    // red at half its strength, alpha half.
    auto opened = Connection::open();
    ASSERT_TRUE(opened.ok());
    auto& c = **opened;
    xcb_visualid_t visual = 0;
    for (auto d = xcb_screen_allowed_depths_iterator(xcb_setup_roots_iterator(xcb_get_setup(c.get())).data);
         d.rem && !visual; xcb_depth_next(&d))
        if (d.data->depth == 32)
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem && !visual; xcb_visualtype_next(&v))
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) visual = v.data->visual_id;
    ASSERT_NE(visual, 0u) << "the server has no 32-bit visual";
    const xcb_colormap_t map = xcb_generate_id(c.get());
    xcb_create_colormap(c.get(), XCB_COLORMAP_ALLOC_NONE, map, c.root(), visual);
    const xcb_window_t glass = xcb_generate_id(c.get());
    const std::array<std::uint32_t, 3> values{0x80800000u, 0, map};
    xcb_create_window(c.get(), 32, glass, c.root(), 200, 150, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP, values.data());
    const auto pid = other.pid();
    xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, glass, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c.get(), glass);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));

    // Over the blue window, and over the bare root.
    const std::array<std::pair<std::size_t, std::size_t>, 2> over{{{250, 200}, {350, 270}}};
    for (const bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "under a compositing manager" : "no compositing manager");
        std::optional<StandInCompositor> compositor;
        if (manager) {
            compositor.emplace();
            ASSERT_TRUE(compositor->ok());
        }
        ComposedDisplay composed(*t.c, {self});
        ASSERT_TRUE(composed.start());
        std::vector<std::uint8_t> picture;
        ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
        EXPECT_EQ(red_pixels(picture), 0u);
        const auto root = t.root();
        for (const auto& [px, py] : over) {
            SCOPED_TRACE("at " + std::to_string(px) + "," + std::to_string(py));
            const Colour got = colour_at(picture, px, py), screen = colour_at(root, px, py);
            if (!manager) {
                EXPECT_EQ(got, screen) << "not as the screen shows it";
                continue;
            }
            // Half the red over what lies beneath, its other half let through.
            const Colour beneath = px == 250 ? kBlue : colour_at(picture, 630, 350);
            for (std::size_t k = 0; k < 3; ++k) {
                const int want = (k == 2 ? 0x80 : 0) + beneath[k] * 0x7f / 0xff;
                EXPECT_NEAR(got[k], want, 2) << "channel " << k << " is not blended";
            }
        }
    }
    xcb_destroy_window(c.get(), glass);
    xcb_free_colormap(c.get(), map);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

// Another program's window that draws while a frame is made (after what changed was
// taken, before the windows are painted), where a part of it changed anyway (the UI's
// window drew over it): the frame shows it all as it is now or all as it was, never its
// new picture beneath the UI's window and its old one beside it (nor under a shaped
// window's cut-outs).
TEST(X11ComposedDisplay, AWindowThatDrawsWhileTheFrameIsMadeIsInItOneWayWhole) {
    BareDesktop desk;
    ASSERT_TRUE(desk.ok());
    Bystander& other = desk.other;
    FrameTools& t = desk.t;
    const auto self = static_cast<std::uint32_t>(getpid());
    TestWindows windows;
    const auto blue = windows.make(window_at("Blue", 200, 40, 160, 120, 0x0000ff, other.pid()));
    ASSERT_NE(blue, 0u);
    const auto ui = windows.make(window_at("Vantle", 60, 40, 180, 120, 0xff0000, self));
    ASSERT_NE(ui, 0u);
    ComposedDisplay composed(*t.c, {self});
    ASSERT_TRUE(composed.start());
    std::vector<std::uint8_t> picture;
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(red_pixels(picture), 0u);
    ASSERT_EQ(colour_at(picture, 220, 100), kBlue) << "the window beneath the UI's is not in the picture";
    ASSERT_EQ(colour_at(picture, 300, 100), kBlue);

    // The UI's window draws (the root changes where it lies); the other window turns
    // yellow once this frame's changes are taken.
    windows.paint(ui, 0xff0000);
    composed.after_changes_for_testing([&] {
        std::free(xcb_get_input_focus_reply(t.xc, xcb_get_input_focus(t.xc), nullptr));
        windows.paint(blue, 0xffff00);
    });
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    composed.after_changes_for_testing(nullptr);
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 220, 100), colour_at(picture, 300, 100))
        << "the window is in the frame as it is now beneath the UI's window and as it was beside it";
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    EXPECT_EQ(colour_at(picture, 220, 100), kYellow);
    EXPECT_EQ(colour_at(picture, 300, 100), kYellow);

    // The UI's window moves over it while a frame is read (that place is made again), and
    // the other window turns green once the frame was read the first time.
    composed.before_reads_for_testing([&] { windows.move(ui, 120, 60); });
    composed.between_passes_for_testing([&] {
        std::free(xcb_get_input_focus_reply(t.xc, xcb_get_input_focus(t.xc), nullptr));
        windows.paint(blue, 0x00ff00);
    });
    ASSERT_TRUE(frame_after_events(composed, t, FrameWay::Shared, picture));
    composed.before_reads_for_testing(nullptr);
    composed.between_passes_for_testing(nullptr);
    EXPECT_EQ(red_pixels(picture), 0u);
    EXPECT_EQ(colour_at(picture, 220, 100), colour_at(picture, 340, 100))
        << "the window is in the frame as it is now where the UI's window went and as it was beside it";
}

// Shared-memory segments this process has attached.
std::size_t attached_segments() {
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) n += line.find("/SYSV") != std::string::npos;
    return n;
}

// The server going away ends the stream, and the segments it read into are let go of
// (a display is several megabytes each).
TEST(X11ComposedDisplay, TheServerGoingAwayEndsTheStreamAndLetsGoOfItsSharedMemory) {
    const std::size_t before = attached_segments();
    ComposeDesktop d;
    ASSERT_TRUE(d.x.ok());
    Scene scene;
    ASSERT_TRUE(scene.make(d));
    auto out = std::make_shared<ShotFrames>();
    auto stream = d.start(ContentFilter::display_excluding_applications(
                              d.content()->displays.at(0), {SCRunningApplication{getpid(), "", ""}}, {}),
                          out);
    ASSERT_TRUE(out->wait([&] { return out->shots.size() >= 3; }));
    EXPECT_GT(attached_segments(), before);
    d.x.kill();
    ASSERT_TRUE(out->wait([&] { return out->stopped; })) << "the stream did not end";
    EXPECT_EQ(attached_segments(), before) << "a shared segment is still attached";
}

// A server without Composite (or DAMAGE, which the picture is kept with) cannot leave
// windows out: no application is offered, so no filter claims to, and the display is
// recorded whole. (Xvfb always has SHAPE and XFixes.)
void without_extension_nothing_is_left_out(const char* missing);

TEST(X11ComposedDisplay, WithoutCompositeNoApplicationIsOfferedToLeaveOut) {
    for (const char* missing : {"Composite", "DAMAGE"}) {
        SCOPED_TRACE(std::string("without ") + missing);
        without_extension_nothing_is_left_out(missing);
    }
}

void without_extension_nothing_is_left_out(const char* missing) {
    ComposeDesktop d({"-extension", missing});
    ASSERT_TRUE(d.x.ok());
    Scene scene;
    ASSERT_TRUE(scene.make(d));
    const auto content = d.content();
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->applications.empty());
    bool listed = false;
    for (const auto& w : content->windows)
        if (w.owning_application && w.owning_application->process_id == getpid()) listed = true;
    EXPECT_TRUE(listed) << "the windows are still listed with their owners";

    SCRunningApplication self{getpid(), "", ""};
    auto out = std::make_shared<ShotFrames>();
    auto stream = d.start(ContentFilter::display_excluding_applications(content->displays.at(0), {self}, {}), out);
    ASSERT_TRUE(out->wait([&] { return !out->shots.empty(); }));
    EXPECT_EQ(out->shots.back().at_hole_over_game, kRed);
    EXPECT_FALSE(wait_completion([&](CompletionHandler h) { stream->stop_capture(std::move(h)); }));
}

}  // namespace
}  // namespace vantle::platform::x11
