#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "lumaphore/toolkit/license_page.hpp"
#include "lumaphore/toolkit/licenses.hpp"
#include "lumaphore/toolkit/pages.hpp"
#include "lumaphore/toolkit/screenshot.hpp"
#include "lumaphore/toolkit/testing/qt_environment.hpp"
#include "lumaphore/toolkit/texture.hpp"
#include "lumaphore/toolkit/texture_view.hpp"

namespace lumaphore::toolkit {
namespace {

// Eight vertical bars, as 0xRRGGBB.
constexpr std::uint32_t kBars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

// A BGRA colour-bar picture with padded rows, like a decoder's buffer.
struct ColourBars {
  int width;
  int height;
  int stride;
  std::vector<std::uint8_t> pixels;
  ColourBars(int w, int h) : width(w), height(h), stride(w * 4 + 64), pixels(static_cast<std::size_t>(stride) * h, 0x5A) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const std::uint32_t c = kBars[x * 8 / w];
        std::uint8_t* p = &pixels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
        p[0] = c & 0xFF;
        p[1] = (c >> 8) & 0xFF;
        p[2] = (c >> 16) & 0xFF;
        p[3] = 0xFF;
      }
    }
  }
};

class TextureViewTest : public ::testing::Test {
 protected:
  TextureViewTest() { testing::qt_application(); }
  TextureRegistry registry;
};

TEST_F(TextureViewTest, ShowsTheColourBarsInTheAspectRectangle) {
  ColourBars bars(160, 90);  // 16:9
  int released = 0;
  int copies = 0;
  auto source = std::make_shared<LatestFrameSource>([&] { ++copies; });
  source->store(TextureFrame::wrap(bars.pixels.data(), bars.width, bars.height, bars.stride, [&] { ++released; }));
  const TextureId id = registry.register_texture(source);

  struct Case {
    QSize view;
    QRect picture;  // where the picture must land
  };
  const Case cases[] = {
      {{400, 300}, {0, 38, 400, 225}},   // letterbox: bands above and below
      {{640, 240}, {107, 0, 427, 240}},  // pillarbox: bands left and right
      {{160, 90}, {0, 0, 160, 90}},      // one to one
  };
  for (const auto& c : cases) {
    TextureView view(registry, id);
    view.resize(c.view);
    const QImage image = grab_widget(view);
    ASSERT_EQ(image.size(), c.view);
    for (int bar = 0; bar < 8; ++bar) {
      const int x = c.picture.x() + (2 * bar + 1) * c.picture.width() / 16;
      for (int y : {c.picture.y() + 3, c.picture.center().y(), c.picture.bottom() - 3}) {
        EXPECT_EQ(image.pixel(x, y) & 0xFFFFFF, kBars[bar]) << "bar " << bar << " at " << x << "," << y;
      }
    }
    // Outside the picture: black.
    if (c.picture.y() > 0) {
      EXPECT_EQ(image.pixel(c.view.width() / 2, c.picture.y() / 2) & 0xFFFFFF, 0u);
      EXPECT_EQ(image.pixel(c.view.width() / 2, c.view.height() - 2) & 0xFFFFFF, 0u);
    }
    if (c.picture.x() > 0) {
      EXPECT_EQ(image.pixel(c.picture.x() / 2, c.view.height() / 2) & 0xFFFFFF, 0u);
      EXPECT_EQ(image.pixel(c.view.width() - 2, c.view.height() / 2) & 0xFFFFFF, 0u);
    }
  }
  EXPECT_GE(copies, 3);
  EXPECT_EQ(released, 0);  // the source still holds the frame
  source->store(nullptr);
  EXPECT_EQ(released, 1);
}

TEST_F(TextureViewTest, BlackWithoutPictureAndWhenUnregistered) {
  ColourBars bars(16, 9);
  auto source = std::make_shared<LatestFrameSource>();
  const TextureId id = registry.register_texture(source);
  TextureView view(registry, id);
  view.resize(160, 90);
  EXPECT_EQ(grab_widget(view).pixel(80, 45) & 0xFFFFFF, 0u);  // no frame yet

  source->store(TextureFrame::wrap(bars.pixels.data(), bars.width, bars.height, bars.stride));
  EXPECT_EQ(grab_widget(view).pixel(5, 45) & 0xFFFFFF, kBars[0]);
  EXPECT_TRUE(registry.unregister_texture(id));
  EXPECT_FALSE(registry.unregister_texture(id));
  EXPECT_EQ(grab_widget(view).pixel(5, 45) & 0xFFFFFF, 0u);

  // A frame with rows shorter than its width is not drawn.
  auto bad = std::make_shared<LatestFrameSource>();
  bad->store(TextureFrame::wrap(bars.pixels.data(), bars.width, bars.height, bars.width * 2));
  view.set_texture(registry.register_texture(bad));
  EXPECT_EQ(grab_widget(view).pixel(5, 45) & 0xFFFFFF, 0u);
}

TEST_F(TextureViewTest, MarkingRepaintsOnlyTheViewsOfThatTexture) {
  auto a = registry.register_texture(std::make_shared<LatestFrameSource>());
  auto b = registry.register_texture(std::make_shared<LatestFrameSource>());
  EXPECT_NE(a, b);
  int heard_a = 0;
  auto sub = registry.listen(a, [&] { ++heard_a; });
  registry.mark_frame_available(a);
  registry.mark_frame_available(b);
  registry.mark_frame_available(999);  // unknown: nothing
  EXPECT_EQ(heard_a, 1);
  sub.reset();
  registry.mark_frame_available(a);
  EXPECT_EQ(heard_a, 1);
  EXPECT_EQ(registry.size(), 2u);
}

// Each session shows its pictures under an id of its own, never used again:
// the listeners of an id go with the last of them, whatever the order of
// the view's end and the id's.
TEST_F(TextureViewTest, AnIdNobodyListensToAnyMoreLeavesNothingBehind) {
  for (const bool view_first : {true, false}) {
    const TextureId id = registry.register_texture(std::make_shared<LatestFrameSource>());
    auto view = std::make_unique<TextureView>(registry, id);
    auto other = registry.listen(id, [] {});
    EXPECT_EQ(registry.listened(), 1u);
    if (view_first) view.reset();
    EXPECT_TRUE(registry.unregister_texture(id));
    view.reset();
    EXPECT_EQ(registry.listened(), 1u);
    other.reset();
    EXPECT_EQ(registry.listened(), 0u) << "view first: " << view_first;
  }

  // A listener that ends its own listening while it is told.
  const TextureId id = registry.register_texture(std::make_shared<LatestFrameSource>());
  Subscription once;
  int heard = 0;
  once = registry.listen(id, [&] {
    ++heard;
    once.reset();
  });
  registry.mark_frame_available(id);
  registry.mark_frame_available(id);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(registry.listened(), 0u);

  // One that outlives its registry ends quietly.
  auto gone = std::make_unique<TextureRegistry>();
  auto late = gone->listen(gone->register_texture(std::make_shared<LatestFrameSource>()), [] {});
  gone.reset();
  late.reset();
}

class CountingView : public TextureView {
 public:
  using TextureView::TextureView;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    TextureView::paintEvent(event);
  }
};

TEST_F(TextureViewTest, DrawsAgainWhenItsTextureIsMarked) {
  auto source = std::make_shared<LatestFrameSource>();
  const TextureId id = registry.register_texture(source);
  const TextureId other = registry.register_texture(std::make_shared<LatestFrameSource>());
  CountingView view(registry, id);
  view.resize(64, 36);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QCoreApplication::processEvents();
  const int before = view.paints;
  registry.mark_frame_available(other);
  QCoreApplication::processEvents();
  EXPECT_EQ(view.paints, before);
  registry.mark_frame_available(id);
  registry.mark_frame_available(id);  // marks before the next paint come as one
  QCoreApplication::processEvents();
  EXPECT_EQ(view.paints, before + 1);
}

// A source that scales like the decoder does: it records where the view
// shows its pictures and hands out the bars at the fitted size it was last
// told (after `catch_up()`), as a scaling producer's next picture would be.
class ScalingSource : public TextureSource {
 public:
  explicit ScalingSource(QSize picture) : picture_(picture), bars_(picture.width(), picture.height()) {}
  FrameRef copy_frame() override {
    return TextureFrame::wrap(bars_.pixels.data(), bars_.width, bars_.height, bars_.stride);
  }
  void shown_in(int width, int height) override { told.emplace_back(width, height); }
  // The next picture comes at the size fitted into the area last told.
  void catch_up() {
    const QSize area = told.back();
    const QSize fitted = TextureView::fit_rect(picture_, QRectF(QPointF(0, 0), QSizeF(area))).toRect().size();
    bars_ = ColourBars(fitted.width(), fitted.height());
  }
  std::vector<QSize> told;

 private:
  QSize picture_;
  ColourBars bars_;
};

// The view tells its source its size; a picture scaled to it lands 1:1 in
// the middle (every column exactly its bar's colour, bands black), and a
// picture not yet scaled to a new size is still shown in the aspect
// rectangle until the next one comes.
TEST_F(TextureViewTest, APictureScaledToTheViewIsDrawnOneToOne) {
  auto source = std::make_shared<ScalingSource>(QSize(1920, 1080));
  const TextureId id = registry.register_texture(source);
  TextureView view(registry, id);

  struct Case {
    QSize view;
    QRect picture;  // where the scaled picture lands 1:1
  };
  const Case cases[] = {
      {{400, 300}, {0, 37, 400, 225}},   // letterbox
      {{640, 240}, {106, 0, 427, 240}},  // pillarbox, odd width
      {{161, 91}, {0, 0, 161, 91}},      // odd sides, no bands (rounded to the view)
      {{400, 300}, {0, 37, 400, 225}},   // back again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.view.width() << "x" << c.view.height());
    view.resize(c.view);
    // The first drawing at the new size tells it and still shows the picture
    // of the old size, scaled into the aspect rectangle.
    const QImage stale = grab_widget(view);
    ASSERT_FALSE(source->told.empty());
    EXPECT_EQ(source->told.back(), c.view);
    EXPECT_EQ(stale.pixel(c.picture.x() + c.picture.width() / 16, c.picture.center().y()) & 0xFFFFFF, kBars[0]);

    source->catch_up();
    const std::size_t told = source->told.size();
    const QImage image = grab_widget(view);
    EXPECT_EQ(source->told.size(), told) << "the same size is told once";
    for (int x = c.picture.left(); x <= c.picture.right(); ++x) {
      const std::uint32_t want = kBars[(x - c.picture.x()) * 8 / c.picture.width()];
      for (int y : {c.picture.top(), c.picture.center().y(), c.picture.bottom()}) {
        ASSERT_EQ(image.pixel(x, y) & 0xFFFFFF, want) << "at " << x << "," << y;
      }
    }
    for (const QPoint& outside : {QPoint(c.picture.x() - 1, c.picture.center().y()),
                                  QPoint(c.picture.right() + 1, c.picture.center().y()),
                                  QPoint(c.picture.center().x(), c.picture.y() - 1),
                                  QPoint(c.picture.center().x(), c.picture.bottom() + 1)}) {
      if (QRect(QPoint(0, 0), c.view).contains(outside)) {
        EXPECT_EQ(image.pixel(outside) & 0xFFFFFF, 0u) << "band at " << outside.x() << "," << outside.y();
      }
    }
  }
}

TEST(TextureFit, PlacesAFittedPictureOneToOneAndScalesAnyOther) {
  const struct {
    QSize picture, area;
    QRect want;
  } cases[] = {
      {{400, 225}, {400, 300}, {0, 37, 400, 225}},     // fitted: 1:1, centred
      {{427, 240}, {640, 240}, {106, 0, 427, 240}},    // rounded side: 1:1
      {{426, 240}, {640, 240}, {107, 0, 426, 240}},
      {{1278, 718}, {1280, 719}, {1, 0, 1278, 718}},   // even sides, two pixels short: 1:1
      {{1277, 717}, {1280, 719}, {0, 0, 1280, 719}},   // three short: scaled
      {{160, 90}, {400, 300}, {0, 38, 400, 225}},      // smaller: scaled up
      {{1920, 1080}, {400, 300}, {0, 38, 400, 225}},   // larger: scaled down
      {{400, 225}, {400, 225}, {0, 0, 400, 225}},
      {{0, 225}, {400, 225}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextureView::place(c.picture, c.area), c.want)
        << c.picture.width() << "x" << c.picture.height() << " in " << c.area.width() << "x" << c.area.height();
  }
}

TEST(TextureFit, AspectRectangles) {
  EXPECT_EQ(TextureView::fit_rect({1920, 1080}, QRectF(0, 0, 1280, 720)), QRectF(0, 0, 1280, 720));
  EXPECT_EQ(TextureView::fit_rect({100, 100}, QRectF(0, 0, 300, 100)), QRectF(100, 0, 100, 100));
  EXPECT_TRUE(TextureView::fit_rect({0, 10}, QRectF(0, 0, 10, 10)).isEmpty());
}

TEST(Licenses, RegistryReadsSourcesLazilyAndThePageListsPackages) {
  testing::qt_application();
  LicenseRegistry registry;
  int reads = 0;
  registry.add_source([&] {
    ++reads;
    return std::vector<LicenseEntry>{{{"zlib", "FFmpeg"}, "Permission is granted\nto anyone"},
                                     {{"ffmpeg-sys"}, "LGPL text"}};
  });
  registry.add_source([&] { return std::vector<LicenseEntry>{{{"FFmpeg"}, "LGPL text"}}; });
  EXPECT_EQ(reads, 0);
  const auto packages = registry.packages();
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].name, "FFmpeg");
  EXPECT_EQ(packages[0].texts.size(), 2u);
  EXPECT_EQ(packages[1].name, "ffmpeg-sys");
  EXPECT_EQ(packages[2].name, "zlib");

  QWidget window;
  window.resize(800, 600);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  auto* stack = new PageStack(&window);
  stack->resize(800, 600);
  stack->set_root(new QLabel(QStringLiteral("settings")));
  auto* page = new LicensePage(registry, QStringLiteral("Lumaphore"), QStringLiteral("1.2.0 (7)"));
  stack->push(page);
  window.show();
  EXPECT_EQ(page->package_list()->count(), 3);
  EXPECT_TRUE(page->text_view()->toPlainText().contains(QStringLiteral("Permission is granted")));
  page->select(1);
  EXPECT_EQ(page->text_view()->toPlainText(), QStringLiteral("LGPL text"));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("license-version"))->text(), QStringLiteral("1.2.0 (7)"));
  QTest::mouseClick(page->findChild<QPushButton*>(QStringLiteral("license-back")), Qt::LeftButton);
  EXPECT_EQ(stack->depth(), 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(Screenshot, WritesAPngOfAWidgetThatWasNeverShown) {
  testing::qt_application();
  QLabel label(QStringLiteral("한글 Hangul"));
  label.setStyleSheet(QStringLiteral("QLabel { background: #FF0000; color: white; }"));
  label.resize(200, 50);
  const auto path = std::filesystem::temp_directory_path() / "lumaphore-screenshot-test.png";
  ASSERT_TRUE(save_widget_png(label, path.string()));
  QImage back(QString::fromStdString(path.string()));
  std::filesystem::remove(path);
  ASSERT_EQ(back.size(), QSize(200, 50));
  EXPECT_EQ(back.pixel(2, 2) & 0xFFFFFF, 0xFF0000u);
}

}  // namespace
}  // namespace lumaphore::toolkit
