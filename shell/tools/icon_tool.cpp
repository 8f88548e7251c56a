// icon-tool: the program's icons at build time.
//   icon-tool placeholder <folder>   writes icon.ico (16 to 256 pixels, PNG-coded), 32x32.png,
//                                    128x128.png and 128x128@2x.png: a stand-in picture
//   icon-tool rgba16 <icon.ico> <out.cpp> <function>
//                                    the 16-pixel entry as 1,024 bytes of RGBA, rows top down,
//                                    defining `std::span<const uint8_t> <function>()`

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

GdkPixbuf* draw(int size) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  guchar* px = gdk_pixbuf_get_pixels(p);
  int stride = gdk_pixbuf_get_rowstride(p);
  double c = (size - 1) / 2.0, outer = size * 0.47, inner = size * 0.30;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double d = std::hypot(x - c, y - c);
      guchar* o = px + y * stride + x * 4;
      guchar r = 0, g = 0, b = 0, a = 0;
      if (d <= outer) { r = 124; g = 92; b = 255; a = 255; }
      if (d <= inner) { r = 10; g = 9; b = 16; a = 255; }
      if (d <= inner * 0.45) { r = 92; g = 225; b = 230; a = 255; }
      o[0] = r; o[1] = g; o[2] = b; o[3] = a;
    }
  }
  return p;
}

std::string png(GdkPixbuf* p) {
  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", &err, nullptr)) {
    std::cerr << "icon-tool: " << err->message << "\n";
    std::exit(1);
  }
  std::string out(buf, len);
  g_free(buf);
  return out;
}

void put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xff)); s.push_back(char(v >> 8)); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xffff); put16(s, v >> 16); }
uint16_t get16(const std::string& s, size_t o) { return uint8_t(s[o]) | uint8_t(s[o + 1]) << 8; }
uint32_t get32(const std::string& s, size_t o) { return get16(s, o) | uint32_t(get16(s, o + 2)) << 16; }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) {
    std::cerr << "icon-tool: cannot write " << path << "\n";
    std::exit(1);
  }
}

int placeholder(const std::string& folder) {
  std::vector<std::string> pngs;
  for (int s : kSizes) {
    GdkPixbuf* p = draw(s);
    pngs.push_back(png(p));
    g_object_unref(p);
  }
  std::string ico;
  put16(ico, 0); put16(ico, 1); put16(ico, uint16_t(std::size(kSizes)));
  uint32_t offset = 6 + 16 * std::size(kSizes);
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    ico.push_back(char(kSizes[i] == 256 ? 0 : kSizes[i]));
    ico.push_back(char(kSizes[i] == 256 ? 0 : kSizes[i]));
    ico.push_back(0); ico.push_back(0);
    put16(ico, 1); put16(ico, 32);
    put32(ico, uint32_t(pngs[i].size())); put32(ico, offset);
    offset += uint32_t(pngs[i].size());
  }
  for (const std::string& p : pngs) ico += p;
  write_file(folder + "/icon.ico", ico);
  for (auto [size, name] : {std::pair{32, "32x32.png"}, {128, "128x128.png"}, {256, "128x128@2x.png"}}) {
    GdkPixbuf* p = draw(size);
    write_file(folder + "/" + name, png(p));
    g_object_unref(p);
  }
  return 0;
}

GdkPixbuf* decode(const std::string& bytes, const char* type) {
  GError* err = nullptr;
  GdkPixbufLoader* l = type ? gdk_pixbuf_loader_new_with_type(type, &err) : gdk_pixbuf_loader_new();
  if (!l || !gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err) ||
      !gdk_pixbuf_loader_close(l, &err)) {
    std::cerr << "icon-tool: " << (err ? err->message : "cannot decode") << "\n";
    std::exit(1);
  }
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(l);
  g_object_ref(p);
  g_object_unref(l);
  return p;
}

int rgba16(const std::string& ico_path, const std::string& out_path, const std::string& function) {
  std::ifstream in(ico_path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string ico = ss.str();
  if (ico.size() < 6 || get16(ico, 0) != 0 || get16(ico, 2) != 1) {
    std::cerr << "icon-tool: " << ico_path << " is not an icon file\n";
    return 1;
  }
  uint16_t count = get16(ico, 4);
  for (uint16_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * size_t(i);
    if (e + 16 > ico.size()) break;
    if (uint8_t(ico[e]) != 16 || uint8_t(ico[e + 1]) != 16) continue;
    uint32_t size = get32(ico, e + 8), offset = get32(ico, e + 12);
    if (uint64_t(offset) + size > ico.size()) break;
    std::string entry = ico.substr(offset, size);
    GdkPixbuf* p;
    if (entry.rfind("\x89PNG", 0) == 0) {
      p = decode(entry, "png");
    } else {
      // A DIB entry: hand the ICO loader a file holding that one entry.
      std::string one;
      put16(one, 0); put16(one, 1); put16(one, 1);
      one += ico.substr(e, 12);
      put32(one, 22);
      one += entry;
      p = decode(one, "ico");
    }
    if (!gdk_pixbuf_get_has_alpha(p)) {
      GdkPixbuf* a = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
      g_object_unref(p);
      p = a;
    }
    if (gdk_pixbuf_get_width(p) != 16 || gdk_pixbuf_get_height(p) != 16) {
      std::cerr << "icon-tool: the 16-pixel entry decodes to another size\n";
      return 1;
    }
    std::ostringstream out;
    std::string ns, name = function;
    if (auto pos = function.rfind("::"); pos != std::string::npos) {
      ns = function.substr(0, pos);
      name = function.substr(pos + 2);
    }
    out << "// Generated by icon-tool from icon.ico; do not edit.\n#include <cstdint>\n#include <span>\n\n";
    out << "namespace {\nconstexpr uint8_t pixels[1024] = {";
    const guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < 16; ++y) {
      out << "\n ";
      for (int x = 0; x < 64; ++x) out << unsigned(px[y * stride + x]) << ',';
    }
    out << "\n};\n}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "std::span<const uint8_t> " << name << "() { return pixels; }\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
    g_object_unref(p);
    write_file(out_path, out.str());
    return 0;
  }
  std::cerr << "icon-tool: " << ico_path << " has no 16-pixel picture\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "placeholder") return placeholder(a[1]);
  if (a.size() == 4 && a[0] == "rgba16") return rgba16(a[1], a[2], a[3]);
  std::cerr << "usage: icon-tool placeholder <folder> | icon-tool rgba16 <icon.ico> <out.cpp> <function>\n";
  return 2;
}
