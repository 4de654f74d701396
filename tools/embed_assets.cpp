// embed_assets: turns a folder of page files into an asset table that links into a program.
//
//   embed_assets <input folder> <output folder> <name>
//
// writes <name>.S (one .incbin per distinct content), <name>.cpp (the key-sorted table, returned by
// `const assets::Table& <name>()`), the Brotli blobs in <name>.blobs/ and <name>.stamp. Keys are
// "/" + the path below the input folder. Files of identical contents share one blob. Every HTML
// page carries the "'sha256-<base64>'" of each of its inline scripts; the table carries one such
// hash per .js/.mjs file. The output depends only on the input: no times, no absolute paths.
// Files whose contents did not change are not rewritten.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw Failure("cannot read " + path.string());
  return s.str();
}

// Writes `bytes` unless the file already holds exactly them, so unchanged outputs keep their time.
void write_if_changed(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == bytes) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw Failure("cannot write " + path.string());
}

std::string brotli(const std::string& input) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(input.size());
  if (capacity == 0) capacity = input.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                           bytes.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

// "'sha256-" + the standard Base64 of the SHA-256 digest of `bytes` + "'".
std::string csp_hash(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for the ASCII needle `lower_needle` (given in lower case) from `from`.
std::size_t find_ci(std::string_view hay, std::string_view lower_needle, std::size_t from) {
  for (std::size_t i = from; i + lower_needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_needle.size() && lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text of each inline script of an HTML page (a <script> element without a src attribute),
// exactly as written between its start and end tags. Comments are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    std::size_t after = lt + 7;
    if (find_ci(html.substr(lt, 7), "<script", 0) != 0 || after >= html.size() ||
        !(html_space(html[after]) || html[after] == '>' || html[after] == '/')) {
      i = lt + 1;
      continue;
    }
    // The attributes, up to the '>' that is not inside a quoted value.
    bool has_src = false;
    std::size_t p = after;
    while (p < html.size() && html[p] != '>') {
      if (html_space(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      std::size_t name_start = p;
      while (p < html.size() && !html_space(html[p]) && html[p] != '>' && html[p] != '=' && html[p] != '/') ++p;
      std::string name;
      for (char c : html.substr(name_start, p - name_start)) name += lower(c);
      if (name == "src") has_src = true;
      while (p < html.size() && html_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && html_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          std::size_t close = html.find(html[p], p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !html_space(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    if (p >= html.size()) break;
    std::size_t body = p + 1;
    std::size_t end = find_ci(html, "</script", body);
    if (end == std::string_view::npos) break;
    if (!has_src) out.push_back(html.substr(body, end - body));
    i = end + 8;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal of any bytes: printable ASCII as itself, every other byte as a 3-digit octal
// escape (so a following digit never extends it).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct File {
  std::string key;
  std::size_t blob = 0;
  std::size_t size = 0;
  std::vector<std::string> hashes;
  std::string script_hash;  // .js and .mjs files: the hash of the whole file
};

struct Blob {
  std::string id;  // SHA-256 of the contents, hex
  std::string compressed;
};

int run(const fs::path& input, const fs::path& output, const std::string& name) {
  if (!fs::is_directory(input)) throw Failure(input.string() + " is not a folder");
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(input); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) paths.push_back(it->path().lexically_relative(input));
  // Blob numbers follow the sorted names, never the order of the folder listing.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.generic_string() < b.generic_string(); });

  std::vector<File> files;
  std::vector<Blob> blobs;
  std::map<std::string, std::size_t> blob_of;  // contents -> blob index
  for (const auto& path : paths) {
    std::string rel = path.generic_string();
    if (!g_utf8_validate(rel.data(), static_cast<gssize>(rel.size()), nullptr))
      throw Failure("file name is not valid UTF-8: " + literal(rel));
    File f;
    f.key = "/" + rel;
    std::string bytes = read_bytes(input / path);
    f.size = bytes.size();
    if (ends_with(f.key, ".html"))
      for (auto script : inline_scripts(bytes)) f.hashes.push_back(csp_hash(script));
    if (ends_with(f.key, ".js") || ends_with(f.key, ".mjs")) f.script_hash = csp_hash(bytes);
    auto [slot, fresh] = blob_of.try_emplace(bytes, blobs.size());
    if (fresh) blobs.push_back({sha256_hex(bytes), brotli(bytes)});
    f.blob = slot->second;
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  // The global list follows the key order too, so the output never depends on the walk's order.
  std::vector<std::string> script_hashes;
  for (const auto& f : files)
    if (!f.script_hash.empty()) script_hashes.push_back(f.script_hash);
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; }))
    throw Failure(input.string() + " holds no index.html");

  // Blobs by content name: a changed file changes the .S text itself.
  fs::path blob_dir = output / (name + ".blobs");
  fs::create_directories(blob_dir);
  for (const auto& entry : fs::directory_iterator(blob_dir)) {
    bool used = std::any_of(blobs.begin(), blobs.end(),
                            [&](const Blob& b) { return entry.path().filename() == b.id + ".br"; });
    if (!used) fs::remove(entry.path());
  }
  for (const auto& b : blobs) write_if_changed(blob_dir / (b.id + ".br"), b.compressed);

  std::ostringstream s;
  s << "/* Generated by embed_assets: the compressed files of the table " << name << ". */\n";
  s << "\t.section .rodata." << name << ",\"a\",@progbits\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    std::string sym = name + "_blob_" + std::to_string(i);
    s << "\t.globl " << sym << "\n\t.hidden " << sym << "\n\t.type " << sym << ", @object\n"
      << sym << ":\n\t.incbin \"" << name << ".blobs/" << blobs[i].id << ".br\"\n"
      << "\t.size " << sym << ", .-" << sym << "\n";
  }
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(output / (name + ".S"), s.str());

  std::ostringstream c;
  c << "// Generated by embed_assets: the asset table " << name << ".\n"
    << "#include \"desktop/asset_table.hpp\"\n\n"
    << "extern \"C\" {\n";
  for (std::size_t i = 0; i < blobs.size(); ++i) c << "extern const unsigned char " << name << "_blob_" << i << "[];\n";
  c << "}\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].hashes.empty()) continue;
    c << "constexpr std::string_view hashes_" << i << "[] = {\n";
    for (const auto& h : files[i].hashes) c << "    " << literal(h) << ",\n";
    c << "};\n";
  }
  c << "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& h : script_hashes) c << "    " << literal(h) << ",\n";
  if (script_hashes.empty()) c << "    \"\",\n";
  c << "};\n\nconstexpr assets::Asset entries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    c << "    {" << literal(f.key) << ", " << name << "_blob_" << f.blob << ", " << blobs[f.blob].compressed.size()
      << ", " << f.size << ", ";
    if (f.hashes.empty()) c << "{}";
    else c << "hashes_" << i;
    c << "},\n";
  }
  c << "};\n\n}  // namespace\n\n"
    << "const assets::Table& " << name << "() {\n"
    << "  static constexpr assets::Table table{entries, std::span(script_hashes, "
    << script_hashes.size() << ")};\n"
    << "  return table;\n}\n";
  write_if_changed(output / (name + ".cpp"), c.str());
  write_if_changed(output / (name + ".stamp"), "");
  // The stamp's time tells the build that this run happened, even when nothing changed.
  fs::last_write_time(output / (name + ".stamp"), fs::file_time_type::clock::now());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_assets <input folder> <output folder> <name>\n");
    return 2;
  }
  std::string name = argv[3];
  bool identifier = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                    std::all_of(name.begin(), name.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                    });
  if (!identifier) {
    std::fprintf(stderr, "embed_assets: the name must be a C identifier: %s\n", argv[3]);
    return 2;
  }
  try {
    fs::create_directories(argv[2]);
    return run(argv[1], argv[2], name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
    return 1;
  }
}
