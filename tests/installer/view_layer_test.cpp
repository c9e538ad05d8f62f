// The view layer under the installer window: hit testing, presses and tracking
// areas, the scroll view, drawing into a PNG, fonts and the main loop.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/app_fonts.h"
#include "tests/installer/installer_test_support.h"
#include "tests/installer/window_test_support.h"

namespace {

using namespace velto::installer::test;
using velto::platform::Button;
using velto::platform::Point;
using velto::platform::Rect;
using velto::platform::Rgba;
using velto::platform::ScrollView;
using velto::platform::View;
using velto::platform::ViewWindow;

// A view that counts what the pointer does to it.
class Tracked : public View {
 public:
  explicit Tracked(Rect frame) : View(frame) { addTrackingArea(); }
  void mouseEntered() override { ++entered; }
  void mouseExited() override { ++exited; }
  int entered = 0;
  int exited = 0;
};

// Makes buttons that note their clicks here. The action holds a pointer to this object, so a
// Clicks has to stay in place for as long as one of its buttons can be clicked. The recorded
// pointers own nothing; the tests just count them.
struct Clicks {
  std::shared_ptr<Button> add(View& parent, Rect frame) {
    auto button = std::make_shared<Button>(frame);
    button->setAction([this](Button& sender) { clicked.push_back(&sender); });
    parent.addSubview(button);
    return button;
  }
  std::vector<Button*> clicked;
};

// Frames are relative to the parent: the card at (20, 30) and the button at (10, 10) inside it put
// the button at (30, 40) in the window, reaching to (80, 60). So (35, 45) hits the button, (25,
// 35) the card alone, and (250, 5) lies outside the 200 wide root.
TEST(ViewLayerTest, HitTestingAndCoordinates) {
  ViewWindow window({200, 150});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  EXPECT_EQ(root->frame().width, 200);
  auto card = std::make_shared<View>(Rect{20, 30, 100, 80});
  root->addSubview(card);
  Clicks clicks;
  auto button = clicks.add(*card, {10, 10, 50, 20});

  EXPECT_EQ(root->hitTest({35, 45}), button.get());
  EXPECT_EQ(root->hitTest({25, 35}), card.get());
  EXPECT_EQ(root->hitTest({5, 5}), root.get());
  EXPECT_EQ(root->hitTest({250, 5}), nullptr);
  // A child reaching beyond its parent is hit only inside the parent.
  auto wide = std::make_shared<View>(Rect{90, 0, 40, 10});
  // In the window this view runs from x = 20 + 90 = 110 to 150, but the card ends at 120: 115 hits
  // it, 125 falls through to the root.
  card->addSubview(wide);
  EXPECT_EQ(root->hitTest({115, 35}), wide.get());
  EXPECT_EQ(root->hitTest({125, 35}), root.get());

  EXPECT_DOUBLE_EQ(button->convertToWindow({0, 0}).x, 30);
  EXPECT_DOUBLE_EQ(button->convertToWindow({0, 0}).y, 40);
  EXPECT_DOUBLE_EQ(button->convertFromWindow({31, 42}).y, 2);
  EXPECT_EQ(button->window(), &window);
  button->removeFromSuperview();
  EXPECT_EQ(button->window(), nullptr);
  EXPECT_EQ(card->subviews().size(), 1u);
}

// The result of pointerPressed says whether a view took the press. A button decides on release:
// the action runs if the pointer is then inside it, whatever way it went in between.
TEST(ViewLayerTest, PressesAndActions) {
  ViewWindow window({200, 100});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  auto text = std::make_shared<velto::platform::Label>(Rect{0, 60, 200, 20}, "label", velto::platform::TextStyle{});
  root->addSubview(text);
  Clicks clicks;
  auto button = clicks.add(*root, {10, 10, 80, 30});

  clickAt(window, {50, 25});
  EXPECT_EQ(clicks.clicked.size(), 1u);
  EXPECT_FALSE(button->isHighlighted());

  // Pressed, highlighted while inside, released outside: no action.
  EXPECT_TRUE(window.pointerPressed({50, 25}));
  EXPECT_TRUE(button->isHighlighted());
  window.pointerMoved({150, 25});
  EXPECT_FALSE(button->isHighlighted());
  window.pointerReleased({150, 25});
  EXPECT_EQ(clicks.clicked.size(), 1u);

  // Dragged out and back in: the release counts.
  window.pointerPressed({50, 25});
  window.pointerMoved({150, 25});
  window.pointerMoved({60, 20});
  EXPECT_TRUE(button->isHighlighted());
  window.pointerReleased({60, 20});
  EXPECT_EQ(clicks.clicked.size(), 2u);

  // A disabled button takes the press but neither lights up nor acts.
  button->setEnabled(false);
  EXPECT_TRUE(window.pointerPressed({50, 25}));
  EXPECT_FALSE(button->isHighlighted());
  window.pointerReleased({50, 25});
  // A click made by code does not come through the pointer, so the disabled state has to hold here
  // as well.
  button->performClick();
  EXPECT_EQ(clicks.clicked.size(), 2u);

  // A label or the background takes no press: the window moves instead.
  EXPECT_FALSE(window.pointerPressed({100, 70}));
  EXPECT_FALSE(window.pointerPressed({150, 20}));
  window.pointerReleased({150, 20});
}

// The action drops the last reference the view tree has to the button, and the test has given up
// its own. Something has to keep the button alive until its action returns, or the running
// function would be destroyed under itself; the expired weak pointer shows that it is let go
// afterwards.
TEST(ViewLayerTest, ActionMayRemoveItsButton) {
  ViewWindow window({200, 100});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  int calls = 0;
  auto button = std::make_shared<Button>(Rect{10, 10, 80, 30});
  // Captures root by reference: a copy of the shared pointer would close a circle from root to
  // button to action and back, which would last until the button is removed.
  button->setAction([&](Button&) {
    ++calls;
    root->removeAllSubviews();
  });
  root->addSubview(button);
  std::weak_ptr<Button> const weak = button;
  button.reset();
  clickAt(window, {50, 25});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(root->subviews().empty());
  EXPECT_TRUE(weak.expired());
}

// Areas nest: at (20, 20) the pointer is in both views and both are entered. Moving inside a view
// counts nothing new, and (100, 80) leaves the inner view but not the outer one.
TEST(ViewLayerTest, TrackingAreas) {
  ViewWindow window({200, 100});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  auto outer = std::make_shared<Tracked>(Rect{0, 0, 120, 100});
  auto inner = std::make_shared<Tracked>(Rect{10, 10, 50, 30});
  root->addSubview(outer);
  outer->addSubview(inner);

  window.pointerMoved({20, 20});
  EXPECT_EQ(outer->entered, 1);
  EXPECT_EQ(inner->entered, 1);
  window.pointerMoved({25, 22});
  EXPECT_EQ(inner->entered, 1);
  window.pointerMoved({100, 80});
  EXPECT_EQ(inner->exited, 1);
  EXPECT_EQ(outer->exited, 0);
  window.pointerLeft();
  EXPECT_EQ(outer->exited, 1);

  // A view removed under the pointer goes without a word; a new view there is
  // entered on the next movement.
  window.pointerMoved({20, 20});
  inner->removeFromSuperview();
  auto replacement = std::make_shared<Tracked>(Rect{10, 10, 50, 30});
  outer->addSubview(replacement);
  EXPECT_EQ(replacement->entered, 0);
  window.pointerMoved({21, 20});
  // Still the one exit from the move to (100, 80). The test's own reference keeps the removed view
  // alive, so its counter can be read.
  EXPECT_EQ(inner->exited, 1);
  EXPECT_EQ(replacement->entered, 1);
}

TEST(ViewLayerTest, ToolTipOfTheButtonUnderThePointer) {
  ViewWindow window({200, 100});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  Clicks clicks;
  clicks.add(*root, {10, 10, 80, 30})->toolTip = "Alpha mask";
  EXPECT_EQ(window.toolTip(), "");
  window.pointerMoved({20, 20});
  EXPECT_EQ(window.toolTip(), "Alpha mask");
  window.pointerMoved({150, 20});
  EXPECT_EQ(window.toolTip(), "");
}

// A document 400 high in a view 100 high can scroll by 300. A point of the document appears in the
// window at 20 + y - offset, which is where the expected positions below come from.
TEST(ViewLayerTest, ScrollViewOffsetsClipsAndScrolls) {
  ViewWindow window({200, 200});
  auto root = std::make_shared<View>();
  window.setContentView(root);
  auto scroll = std::make_shared<ScrollView>(Rect{20, 20, 100, 100});
  root->addSubview(scroll);
  auto document = std::make_shared<View>(Rect{0, 0, 100, 400});
  scroll->setDocumentView(document);
  Clicks clicks;
  auto bottom = clicks.add(*document, {0, 350, 100, 40});
  bottom->backgroundColor = Rgba{1, 0, 0, 1};
  EXPECT_DOUBLE_EQ(scroll->maxOffsetY(), 300);

  auto edge = std::make_shared<View>(Rect{0, 90, 100, 40});  // reaches past the view's bottom
  edge->backgroundColor = Rgba{1, 0, 0, 1};
  document->addSubview(edge);

  // Clipped at the scroll view's edge; what is out of sight is not hit.
  auto image = Image::render(*root);
  // The edge view covers 110 to 150 in the window, but the scroll view ends at 120: row 115 is
  // red, and row 125 stays clear because the root has no background.
  EXPECT_TRUE(near(image->at(60, 115), 255, 0, 0, 0));
  EXPECT_EQ(image->at(60, 125).alpha, 0);
  EXPECT_EQ(root->hitTest({60, 125}), root.get());

  window.wheel({60, 60}, 1000);  // clamped to the end
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 300);
  // Window row 80 is document row 80 - 20 + 300 = 360, inside the button's 350 to 390. Its top
  // shows at 20 + 350 - 300 = 70.
  EXPECT_EQ(root->hitTest({60, 80}), bottom.get());
  EXPECT_DOUBLE_EQ(bottom->convertToWindow({0, 0}).y, 70);
  clickAt(window, centreInWindow(*bottom));
  EXPECT_EQ(clicks.clicked.size(), 1u);
  image = Image::render(*root);
  EXPECT_TRUE(near(image->at(60, 80), 255, 0, 0, 0));
  EXPECT_EQ(image->at(60, 125).alpha, 0);  // below the scroll view: clipped
  window.wheel({60, 60}, -120);
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 180);
  window.wheel({150, 150}, 50);  // outside the list: nothing scrolls
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 180);

  // The overlay scroller shows while the pointer is over the list; its knob
  // drags the list to its end.
  window.pointerMoved({150, 150});
  EXPECT_FALSE(scroll->scrollerShown());
  window.pointerMoved({60, 60});
  ASSERT_TRUE(scroll->scrollerShown());
  Rect const knob = scroll->knobFrame();
  EXPECT_GT(knob.height, 20);
  // The knob's frame is in the scroll view's coordinates, while the pointer calls take the
  // window's.
  Point const grip = scroll->convertToWindow({knob.x + knob.width / 2, knob.y + 2});
  EXPECT_TRUE(window.pointerPressed(grip));
  // Far below the window: the drag goes on outside the list until the release, and the offset
  // stops at 300.
  window.pointerMoved({grip.x, grip.y + 500});
  window.pointerReleased({grip.x, grip.y + 500});
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 300);

  // A shorter document pulls the offset back; a list that fits does not scroll.
  document->setFrame({0, 0, 100, 150});
  // Scrolling to where the list already is brings the offset into the new range, which ends at 150
  // - 100 = 50.
  scroll->scrollTo(scroll->offsetY());
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 50);
  scroll->setDocumentView(std::make_shared<View>(Rect{0, 0, 100, 60}));
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 0);
  window.wheel({60, 60}, 40);
  EXPECT_DOUBLE_EQ(scroll->offsetY(), 0);
  EXPECT_FALSE(scroll->scrollerShown());
}

TEST(ViewLayerTest, LayerLookAndPng) {
  ViewWindow window({120, 80});
  auto root = std::make_shared<View>();
  root->backgroundColor = Rgba::fromBytes(28, 37, 46);
  window.setContentView(root);
  auto ring = std::make_shared<View>(Rect{10, 10, 44, 44});
  ring->backgroundColor = Rgba::fromBytes(255, 107, 94, 0.16);
  ring->borderColor = Rgba::fromBytes(255, 107, 94);
  ring->borderWidth = 1.5;
  ring->cornerRadius = 22;
  root->addSubview(ring);
  // Resized after the content view was set: the root has to follow, or row 89 of the picture would
  // lack its background.
  window.setContentSize({120, 90});

  std::string const png = window.renderPng();
  TempFolder const folder("png");
  writeText(folder.path() / "out.png", png);
  auto image = Image::fromPng((folder.path() / "out.png").string());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width(), 120);
  EXPECT_EQ(image->height(), 90);
  EXPECT_TRUE(near(image->at(0, 89), 28, 37, 46, 0));
  EXPECT_TRUE(near(image->at(10, 10), 28, 37, 46, 0));  // the circle's corner stays clear
  // The fill is see-through, so the expected colour is mixed with the root's: red is 0.16 * 255 +
  // 0.84 * 28, about 64.
  Pixel const fill = over(Rgba::fromBytes(255, 107, 94, 0.16), Rgba::fromBytes(28, 37, 46));
  EXPECT_TRUE(near(image->at(32, 32), fill.red, fill.green, fill.blue)) << image->at(32, 32);
  EXPECT_TRUE(near(image->at(10, 32), 255, 107, 94, 8)) << image->at(10, 32);  // the border lies inside
}

// Sizes are checked as ranges, since the exact figures depend on the fonts of the machine.
TEST(ViewLayerTest, TextWrapsToTheFrame) {
  velto::platform::Font const font{velto::platform::kSystemFontFamily, false, 13};
  velto::platform::Size const line = velto::platform::measureText("Installed", font);
  EXPECT_GT(line.width, 30);
  EXPECT_LT(line.width, 90);
  EXPECT_GT(line.height, 10);
  EXPECT_LT(line.height, 25);
  // Nine letters with 2.6 more between them add at least 8 * 2.6 = 20.8, well above the 15 asked
  // for.
  EXPECT_GT(velto::platform::measureText("Installed", font, 2.6).width, line.width + 15);
  EXPECT_GT(velto::platform::measureText("Installed", {font.family, false, 26}).width, 1.8 * line.width);

  // Six words in a frame for about two: the text wraps onto lines below.
  auto label = std::make_shared<velto::platform::Label>(
      Rect{0, 0, 80, 100}, "Installed Installed Installed Installed Installed Installed",
      velto::platform::TextStyle{font, Rgba{1, 1, 1, 1}});
  auto image = Image::render(*label);
  int lowest = -1;
  for (int y = 0; y < image->height(); ++y) {
    for (int x = 0; x < image->width(); ++x) {
      // Rows are scanned downwards, so the last hit is the lowest row with ink. Without ink it
      // stays at -1 and the check fails.
      if (image->at(x, y).alpha > 128) lowest = y;
    }
  }
  EXPECT_GT(lowest, 2 * line.height);
}

// Runs `work` in a child process, so that what it registers stays out of this
// one; hands back its answer.
int inChild(std::function<int()> const& work) {
  pid_t const child = ::fork();
  if (child == 0) ::_exit(work());
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status carries eight bits, so answers from 0 to 255 survive and 256 would come back as
  // 0. -1 means that the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppFontsTest, RegistersTrueTypeFilesOfAFolder) {
  fs::path const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(dejavu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  TempFolder const folder("fonts");
  fs::copy_file(dejavu, folder.path() / "One.TTF");
  fs::copy_file(dejavu, folder.path() / "two.ttf");
  fs::copy_file(dejavu, folder.path() / "three.otf");
  writeText(folder.path() / "notes.ttf.txt", "not a font");
  fs::create_directories(folder.path() / "sub.ttf");
  // One.TTF and two.ttf count, so the extension's case does not matter. three.otf holds the same
  // font and is left out for its name, sub.ttf for being a folder.
  EXPECT_EQ(inChild([&] { return velto::platform::registerAppFonts(folder.path().string()); }), 2);
  EXPECT_EQ(inChild([&] { return velto::platform::registerAppFonts((folder.path() / "missing").string()); }), 0);
}

// Names match in either case, but a near match is not enough: an unknown family has to be refused,
// and so has an unknown style of a family that is there.
TEST(AppFontsTest, FacesAreCheckedNotSubstituted) {
  if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")) GTEST_SKIP() << "no DejaVu Sans";
  EXPECT_TRUE(velto::platform::hasFontFace("DejaVu Sans", "Bold"));
  EXPECT_TRUE(velto::platform::hasFontFace("dejavu sans", "bold"));
  EXPECT_FALSE(velto::platform::hasFontFace("Velto No Such Family", "Regular"));
  EXPECT_FALSE(velto::platform::hasFontFace("DejaVu Sans", "Velto No Such Style"));
}

TEST(MainLoopTest, WorkPostedFromAnyThreadRunsOnTheLoopInOrder) {
  std::vector<int> order;
  std::thread::id const loopThread = std::this_thread::get_id();
  std::atomic<bool> onLoopThread{true};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      // `i` is copied because the work runs after the worker and its loop are gone; the vector is
      // touched on the loop's thread alone, so it needs no lock.
      velto::platform::postToMainLoop([&, i] {
        if (std::this_thread::get_id() != loopThread) onLoopThread = false;
        order.push_back(i);
      });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs before the loop does
  // Has to stop the test on failure, since the loop below reads 50 elements.
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 50; }));
  EXPECT_TRUE(onLoopThread);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

  int fired = 0;
  unsigned const once = velto::platform::addMainLoopTimer(0.01, false, [&] { ++fired; });
  EXPECT_NE(once, 0u);
  // Adds 100 so that a removed timer that fires all the same cannot be mistaken for the first one.
  unsigned const removed = velto::platform::addMainLoopTimer(0.01, false, [&] { fired += 100; });
  velto::platform::removeMainLoopTimer(removed);
  ASSERT_TRUE(pumpUntil([&] { return fired > 0; }));
  // Well past the 10 ms of both timers: a one-shot timer that repeated, or the removed one, would
  // be due by now and change the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  velto::platform::runPendingMainLoopWork();
  EXPECT_EQ(fired, 1);
}

}  // namespace
