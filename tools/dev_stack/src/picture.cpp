/*
 * Paints a host's caption lines into the raw video frames on their way into its x264 encoder. A
 * GStreamer tracer hook sees new elements; when one is an x264enc made on a thread with an open
 * CaptionScope, a buffer probe goes on its sink pad. The probe then asks the captions for fresh
 * lines and draws them as filled rectangles, glyph pixel by glyph pixel. The hook must be
 * installed and the scope open when the encoder is created, but the probe keeps the captions alive
 * itself once it is attached.
 */
#include "picture.hpp"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "font.hpp"

namespace lumaphore::dev_stack {

namespace {

// Null outside a CaptionScope. It is per thread because the hook runs on the thread that creates
// the element, so encoders built on other threads do not pick up these captions.
thread_local std::shared_ptr<PictureCaptions>* current_captions = nullptr;

std::string clock_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Taken from the same `now` as the seconds, so the two parts cannot come from either side of a
  // second's change.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// Fills a rectangle (x0..x1, y0..y1, ends excluded) with grey level `level`
// (0..255, full range) in any 8-bit planar, semi-planar or packed YUV or RGB
// frame: row by row in each component's own resolution, so that the
// captions cost little next to the encoder at 1080p60.
void fill_rect(GstVideoFrame& frame, int x0, int y0, int x1, int y1, std::uint8_t level) {
  const GstVideoFormatInfo* info = frame.info.finfo;
  const bool yuv = GST_VIDEO_FORMAT_INFO_IS_YUV(info);
  // Only the right and bottom edges are clipped here; callers must pass x0 and y0 that are not
  // negative.
  x1 = std::min(x1, static_cast<int>(GST_VIDEO_FRAME_WIDTH(&frame)));
  y1 = std::min(y1, static_cast<int>(GST_VIDEO_FRAME_HEIGHT(&frame)));
  if (x0 >= x1 || y0 >= y1) return;
  for (guint comp = 0; comp < GST_VIDEO_FRAME_N_COMPONENTS(&frame); ++comp) {
    auto* data = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, comp));
    const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, comp);
    const int pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, comp);
    const int wsub = GST_VIDEO_FORMAT_INFO_W_SUB(info, comp);
    const int hsub = GST_VIDEO_FORMAT_INFO_H_SUB(info, comp);
    std::uint8_t value = level;
    if (comp == 3) {
      value = 255;  // alpha
    } else if (yuv) {
      // Video range luma: level 255 becomes 235 and level 24 becomes 36. Chroma at 128 is neutral,
      // which keeps the result grey.
      value = comp == 0 ? static_cast<std::uint8_t>(16 + level * 219 / 255) : 128;
    }
    // Every sample some pixel of the rectangle falls on.
    const int cx0 = x0 >> wsub;
    // With chroma halved in width, x0 = 3 and x1 = 6 give cx0 = 1 and cx1 = 3: samples 1 and 2
    // cover pixels 3 to 5. Rounding the last pixel, not x1, keeps an odd edge covered.
    const int cx1 = ((x1 - 1) >> wsub) + 1;
    for (int cy = y0 >> hsub; cy <= (y1 - 1) >> hsub; ++cy) {
      std::uint8_t* row = data + static_cast<std::ptrdiff_t>(cy) * stride;
      if (pstride == 1) {
        std::memset(row + cx0, value, static_cast<std::size_t>(cx1 - cx0));
      } else {
        // Other components lie between this one's samples, so only every pstride-th byte may be
        // written.
        for (int cx = cx0; cx < cx1; ++cx) row[cx * pstride] = value;
      }
    }
  }
}

void draw_captions(GstVideoFrame& frame, const std::vector<std::string>& lines) {
  const int width = GST_VIDEO_FRAME_WIDTH(&frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&frame);
  // Text grows with the picture: scale 1 at 240 lines, 4 at 720 and 6 at 1080.
  const int scale = std::max(1, height / 180);
  const int advance = (kGlyphWidth + 1) * scale;
  const int line_height = (kGlyphHeight + 3) * scale;
  const int margin = 2 * scale;
  std::size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  const int box_w = std::min(width - 2, static_cast<int>(longest) * advance + 2 * margin);
  const int box_h = std::min(height - 2, static_cast<int>(lines.size()) * line_height + 2 * margin);
  const int left = margin;
  const int top = margin;
  fill_rect(frame, left, top, left + box_w, top + box_h, 24);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int y0 = top + margin + static_cast<int>(i) * line_height;
    for (std::size_t j = 0; j < lines[i].size(); ++j) {
      const int x0 = left + margin + static_cast<int>(j) * advance;
      // The rest of a line is dropped once a whole character cell no longer fits in the box.
      if (x0 + advance > left + box_w) break;
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int col = 0; col < kGlyphWidth; ++col) {
          if (!glyph_pixel(lines[i][j], col, row)) continue;
          const int x = x0 + col * scale;
          const int y = y0 + row * scale;
          fill_rect(frame, x, y, x + scale, y + scale, 255);
        }
      }
    }
  }
}

GstPadProbeReturn on_frame(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
  auto& captions = *static_cast<std::shared_ptr<PictureCaptions>*>(user_data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return GST_PAD_PROBE_OK;
  GstVideoInfo video;
  const bool known = gst_video_info_from_caps(&video, caps);
  gst_caps_unref(caps);
  // fill_rect writes one byte per sample, so deeper formats and palette indices pass through
  // without captions.
  if (!known || GST_VIDEO_FORMAT_INFO_DEPTH(video.finfo, 0) != 8 || GST_VIDEO_FORMAT_INFO_HAS_PALETTE(video.finfo) ||
      !(GST_VIDEO_FORMAT_INFO_IS_YUV(video.finfo) || GST_VIDEO_FORMAT_INFO_IS_RGB(video.finfo))) {
    return GST_PAD_PROBE_OK;
  }
  // The buffer may be shared, and then this gives a copy and releases the old reference. The probe
  // info must therefore point to the result, or the encoder would be handed a buffer this probe no
  // longer holds.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
  // Asked for only once the frame is mapped, since lines() advances the frame counter.
  draw_captions(frame, captions->lines());
  gst_video_frame_unmap(&frame);
  return GST_PAD_PROBE_OK;
}

void on_element_new(GObject*, GstClockTime, GstElement* element) {
  if (current_captions == nullptr) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::strcmp(GST_OBJECT_NAME(factory), "x264enc") != 0) return;
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  if (sink == nullptr) return;
  // The probe owns its own shared_ptr, deleted by the notify below when the probe goes away, so
  // the captions may outlive the scope that supplied them.
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, on_frame, new std::shared_ptr<PictureCaptions>(*current_captions),
                    [](gpointer p) { delete static_cast<std::shared_ptr<PictureCaptions>*>(p); });
  gst_object_unref(sink);
}

}  // namespace

// Control characters become spaces, so a line break in the clipboard cannot reach the caption as
// such.
std::string caption_text(const std::string& utf8, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size() && out.size() < limit;) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : ' ');
      ++i;
      continue;
    }
    const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // The lead byte keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes. For C3 A9, 0xC3
    // gives 3, and 3 << 6 | 0x29 is 0xE9, written "U+00E9".
    std::uint32_t code = c & (0x3F >> extra);
    std::size_t j = 1;
    for (; j <= static_cast<std::size_t>(extra) && i + j < utf8.size(); ++j) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
    }
    out += fmt::format("U+{:04X}", code);
    i += j;
  }
  // The loop checks the limit only before appending, so an escape can run past it: 47 characters
  // plus "U+00E9" make 53, cut back to 48 with just the "U" left.
  if (out.size() > limit) out.resize(limit);
  return out;
}

void PictureCaptions::key(std::string name) {
  std::lock_guard lock(mutex_);
  keys_.push_back(std::move(name));
  while (keys_.size() > kKeptKeys) keys_.pop_front();
}

// The position is replaced on each call, while clicks add up over the life of the object.
void PictureCaptions::pointer(std::uint16_t x, std::uint16_t y, bool click) {
  std::lock_guard lock(mutex_);
  pointer_ = fmt::format("{},{}", x, y);
  if (click) ++clicks_;
}

void PictureCaptions::clipboard(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_ = caption_text(text, kCaptionChars);
}

void PictureCaptions::session(std::string state) {
  std::lock_guard lock(mutex_);
  session_ = std::move(state);
}

// Call it once per frame drawn: each call increments the number shown after FRAME.
std::vector<std::string> PictureCaptions::lines() {
  std::lock_guard lock(mutex_);
  std::string keys;
  for (const auto& k : keys_) keys += (keys.empty() ? "" : " ") + k;
  // Cuts from the front so that the newest keys stay visible; the first name left may be partial.
  if (keys.size() > kCaptionChars) keys = keys.substr(keys.size() - kCaptionChars);
  return {title_ + " - " + session_,
          "CLOCK " + clock_text() + "  FRAME " + std::to_string(++frames_),
          "KEYS " + (keys.empty() ? std::string("-") : keys),
          "POINTER " + pointer_ + "  CLICKS " + std::to_string(clicks_),
          "CLIPBOARD " + clipboard_};
}

// The static initialiser runs once even with concurrent callers, and its outcome is kept: after a
// failure, later calls return the error without trying again.
Result<void, std::string> install_picture_hook() {
  static const bool installed = [] {
    // The type adds nothing to GstTracer; it exists because a hook is registered on behalf of a
    // tracer instance.
    const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "LumaphoreDevPictureHook",
                                                     sizeof(GstTracerClass), nullptr, sizeof(GstTracer), nullptr,
                                                     static_cast<GTypeFlags>(0));
    if (type == 0) return false;
    auto* tracer = static_cast<GstTracer*>(g_object_new(type, nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(on_element_new));
    return true;  // the hook lives as long as the process
  }();
  if (!installed) return Err(std::string("could not install the picture hook"));
  return {};
}

// Scopes must not nest on a thread, as an earlier pointer is not saved and the destructor leaves
// null. Destroy the scope on the thread that made it, because the pointer is thread-local.
CaptionScope::CaptionScope(std::shared_ptr<PictureCaptions> captions) {
  current_captions = new std::shared_ptr<PictureCaptions>(std::move(captions));
}

CaptionScope::~CaptionScope() {
  delete current_captions;
  current_captions = nullptr;
}

}  // namespace lumaphore::dev_stack
