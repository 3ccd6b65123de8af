#include "compile/synctex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <system_error>

#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace {

// TeX scaled points in one PDF point: 65536 × 72.27 ÷ 72.
constexpr double kScaledPerPoint = 65781.76;

// An unsigned 32-bit decimal: digits only after an optional "+", at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// A 64-bit float in decimal syntax: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity, nan in any case. No blanks. Out-of-range values round to infinity
// or zero as decimal conversion does.
std::optional<double> parse_f64(std::string_view text) {
  // The engines write whole numbers of scaled points: read those directly, exactly as the
  // general conversion would (every integer of up to 15 digits is a double).
  {
    size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i < text.size() && text.size() - i <= 15) {
      int64_t value = 0;
      size_t j = i;
      for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) value = value * 10 + (text[j] - '0');
      if (j == text.size()) return text[0] == '-' ? -static_cast<double>(value) : static_cast<double>(value);
    }
  }
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  // from_chars also reads "nan(chars)" and hexadecimal-free forms only; refuse the former.
  if (body.empty() || body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// A key whose integer order is the IEEE total order of doubles (-NaN < -inf < ... < -0 < +0 <
// ... < inf < NaN).
int64_t total_order_key(double value) {
  int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The components of a "/"-separated path with "." and empty parts dropped and ".." removing the
// part before it (nothing at the top).
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  return parts;
}

// The parts after the root's parts, joined with "/"; none when `parts` does not begin with the
// root or nothing follows it.
std::optional<std::string> strip_root(const std::vector<std::string_view>& root,
                                      const std::vector<std::string_view>& parts) {
  if (parts.size() <= root.size() || !std::equal(root.begin(), root.end(), parts.begin()))
    return std::nullopt;
  std::string out;
  for (size_t i = root.size(); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += lossy_utf8(parts[i]);
  }
  return out;
}

// Reads one file; the preamble values and the box stack live only as long as the parse.
class Parser {
 public:
  // Asked for more room whenever the parse holds more bytes than it was granted, with the
  // bytes wanted beyond the grant; when it refuses, the parse stops and `over_budget` is set.
  using Grow = std::function<bool(size_t)>;
  explicit Parser(const fs::path& root, Grow grow = {}) : root_(root), grow_(std::move(grow)) {}

  bool over_budget() const { return over_budget_; }
  // The bytes granted so far.
  size_t granted() const { return granted_; }

  // Parses the complete lines of the next piece of text; a line cut at the end of the piece is
  // kept until the piece that completes it.
  void feed(std::string_view text) {
    if (ended_) return;
    if (!carry_.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
      if (!nl) {
        carry_.append(text);
        account();
        return;
      }
      size_t end = static_cast<size_t>(nl - text.data());
      carry_.append(text.substr(0, end));
      std::string line = std::move(carry_);
      carry_.clear();
      text.remove_prefix(end + 1);
      if (!take_terminated(line)) return;
    }
    while (!text.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
      if (!nl) {
        carry_.assign(text);
        account();
        return;
      }
      size_t end = static_cast<size_t>(nl - text.data());
      if (!take_terminated(text.substr(0, end))) return;
      text.remove_prefix(end + 1);
    }
  }

  // The data, once the whole text was fed; a last line without a terminator counts.
  SyncTexData finish() {
    if (!ended_ && !carry_.empty()) {
      take(carry_);
      account();
    }
    return std::move(data_);
  }

 private:
  // A line that was followed by "\n": a "\r" before it goes with the terminator.
  bool take_terminated(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (take(line) && account()) return true;
    ended_ = true;
    return false;
  }

  // Keeps what the parse holds within its grant, asking for more in steps; false (and the parse
  // over) when more is refused.
  bool account() {
    if (!grow_ || over_budget_) return !over_budget_;
    size_t held = data_.records.memory_bytes() + inputs_bytes_ +
                  stack_.capacity() * sizeof(stack_[0]) + carry_.capacity();
    if (held <= granted_) return true;
    constexpr size_t kStep = size_t{1} << 20;
    const size_t need = held - granted_;
    const size_t want = std::max(need, kStep);
    if (grow_(want)) {
      granted_ += want;
    } else if (want > need && grow_(need)) {
      granted_ += need;
    } else {
      over_budget_ = true;
      ended_ = true;
      return false;
    }
    return true;
  }

  // False when the line ends the parse.
  bool take(std::string_view line) {
    if (starts_with(line, "Input:")) {
      input(line.substr(6));
      return true;
    }
    if (!content_) {
      preamble(line);
      return true;
    }
    if (starts_with(line, "Postamble:")) return false;
    if (line.empty()) return true;
    switch (line.front()) {
      case '{':
        if (auto number = parse_u32(line.substr(1))) {
          page_ = *number;
        } else {
          page_ = page_ == std::numeric_limits<uint32_t>::max() ? page_ : page_ + 1;
        }
        stack_.clear();
        break;
      case '}':
        stack_.clear();
        break;
      case ')':
      case ']':
        if (!stack_.empty()) stack_.pop_back();
        break;
      case '$':
      case '(':
      case '[':
      case 'g':
      case 'h':
      case 'k':
      case 'r':
      case 'v':
      case 'x':
        record(line.front(), line.substr(1));
        break;
      default:
        break;
    }
    return true;
  }

  void preamble(std::string_view line) {
    static constexpr std::pair<std::string_view, int> kKeys[] = {
        {"Unit:", 0}, {"Magnification:", 1}, {"X Offset:", 2}, {"Y Offset:", 3}};
    if (line == "Content:") {
      content_ = true;
      factor_ = unit_ * magnification_ / 1000.0 / kScaledPerPoint;
      data_.records.set_scale(factor_, x_offset_, y_offset_);
      return;
    }
    for (const auto& [key, which] : kKeys) {
      if (!starts_with(line, key)) continue;
      std::optional<double> value = parse_f64(trim_white_space(line.substr(key.size())));
      if (!value) return;
      double* slots[] = {&unit_, &magnification_, &x_offset_, &y_offset_};
      *slots[which] = *value;
      return;
    }
  }

  void input(std::string_view rest) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    std::optional<uint32_t> tag = parse_u32(rest.substr(0, colon));
    if (!tag) return;
    std::optional<std::string> path =
        match_synctex_input(root_, lossy_utf8(rest.substr(colon + 1)));
    if (!path) return;
    auto [it, added] = data_.inputs.try_emplace(*tag);
    inputs_bytes_ += added ? kInputNodeBytes : 0;
    inputs_bytes_ -= it->second.capacity();
    it->second = std::move(*path);
    inputs_bytes_ += it->second.capacity();
  }

  // tag,line[,column]:h,v[:W,H,D]
  void record(char kind, std::string_view rest) {
    size_t first = rest.find(':');
    if (first == std::string_view::npos) return;
    std::string_view head = rest.substr(0, first);
    size_t comma = head.find(',');
    if (comma == std::string_view::npos) return;
    std::string_view line_text = head.substr(comma + 1);
    line_text = line_text.substr(0, line_text.find(','));
    std::optional<uint32_t> tag = parse_u32(head.substr(0, comma));
    std::optional<uint32_t> line = parse_u32(line_text);
    if (!tag || !line) return;

    std::string_view after = rest.substr(first + 1);
    size_t second = after.find(':');
    std::string_view position = after.substr(0, second);
    std::optional<std::string_view> dimensions;
    if (second != std::string_view::npos) {
      std::string_view d = after.substr(second + 1);
      dimensions = d.substr(0, d.find(':'));
    }
    size_t pos_comma = position.find(',');
    if (pos_comma == std::string_view::npos) return;
    std::string_view v_text = position.substr(pos_comma + 1);
    v_text = v_text.substr(0, v_text.find(','));
    std::optional<double> h = parse_f64(position.substr(0, pos_comma));
    std::optional<double> v = parse_f64(v_text);
    if (!h || !v) return;

    double w = next_dimension(dimensions);
    double ht = next_dimension(dimensions);
    double d = next_dimension(dimensions);
    std::optional<uint32_t> parent;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (data_.records.kind(*it) == '(') {
        parent = *it;
        break;
      }
    }
    uint32_t index = static_cast<uint32_t>(data_.records.size());
    data_.records.push_scaled(kind, *tag, *line, *h, *v, w, ht, d, page_, parent);
    if (kind == '(' || kind == '[') stack_.push_back(index);
  }

  // A map node of `inputs` besides its path's characters.
  static constexpr size_t kInputNodeBytes = 64;

  const fs::path& root_;
  Grow grow_;
  size_t granted_ = 0;
  bool over_budget_ = false;
  size_t inputs_bytes_ = 0;  // held by `inputs`
  SyncTexData data_;
  std::string carry_;   // the start of a line that the next piece completes
  bool ended_ = false;  // "Postamble:" was read
  bool content_ = false;
  double unit_ = 1;
  double magnification_ = 1000;
  double x_offset_ = 0;
  double y_offset_ = 0;
  double factor_ = 1.0 / kScaledPerPoint;  // set when the content begins
  uint32_t page_ = 0;
  std::vector<uint32_t> stack_;  // open "(" and "[" records, innermost last
};

// Membership of input tags, flat for the small tags the engines number from 1.
class TagSet {
 public:
  template <class Pred>
  TagSet(const std::map<uint32_t, std::string>& inputs, Pred keep) {
    for (const auto& [tag, path] : inputs) {
      if (!keep(path)) continue;
      sorted_.push_back(tag);
    }
    if (!sorted_.empty() && sorted_.back() < (1u << 20)) {
      flat_.assign(sorted_.back() + 1, 0);
      for (uint32_t tag : sorted_) flat_[tag] = 1;
    }
  }
  bool empty() const { return sorted_.empty(); }
  bool has(uint32_t tag) const {
    if (!flat_.empty()) return tag < flat_.size() && flat_[tag];
    return std::binary_search(sorted_.begin(), sorted_.end(), tag);
  }

 private:
  std::vector<uint32_t> sorted_;  // ascending, as the map gives them
  std::vector<char> flat_;
};

uint32_t page_number(double page) {
  if (!(page > 0)) return 0;
  if (page >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(page);
}

// Distance from v to the interval [lo, hi] along one axis.
double gap(double v, double lo, double hi) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0;
}

}  // namespace

SyncRecordList& SyncRecordList::operator=(std::initializer_list<SyncRecord> records) {
  *this = SyncRecordList();
  for (const SyncRecord& r : records) push_back(r);
  return *this;
}

SyncRecord SyncRecordList::operator[](size_t i) const {
  const Packed& p = at(i);
  if (p.wide) return wide_[static_cast<uint32_t>(p.h)];
  SyncRecord r;
  if (p.parent != kNoParent) r.parent = p.parent;
  r.x = (p.h + x_offset_) * factor_;
  r.y = (p.v + y_offset_) * factor_;
  r.width = p.w * factor_;
  r.height = p.height * factor_;
  r.depth = p.depth * factor_;
  r.page = p.page;
  r.tag = p.tag;
  r.line = p.line;
  r.kind = p.kind;
  return r;
}

void SyncRecordList::append(const Packed& packed) {
  constexpr size_t kBlock = size_t{1} << kBlockBits;
  if (size_ % kBlock == 0) blocks_.push_back(std::unique_ptr<Packed[]>(new Packed[kBlock]));
  blocks_.back()[size_ % kBlock] = packed;
  if (runs_.empty() || runs_.back().page != packed.page) runs_.push_back({packed.page, size_, size_});
  ++size_;
  runs_.back().end = size_;
}

void SyncRecordList::push_back(const SyncRecord& record) {
  Packed p{};
  p.wide = true;
  p.h = static_cast<int32_t>(wide_.size());
  p.page = record.page;
  p.tag = record.tag;
  p.line = record.line;
  p.parent = kNoParent;
  p.kind = record.kind;
  wide_.push_back(record);
  append(p);
}

void SyncRecordList::push_scaled(char kind, uint32_t tag, uint32_t line, double h, double v,
                                 double w, double height, double depth, uint32_t page,
                                 std::optional<uint32_t> parent) {
  auto whole = [](double value) {
    return value >= INT32_MIN && value <= INT32_MAX && value == std::trunc(value) &&
           !(value == 0 && std::signbit(value));
  };
  if (!whole(h) || !whole(v) || !whole(w) || !whole(height) || !whole(depth) ||
      (parent && *parent == kNoParent)) {
    SyncRecord r;
    r.parent = parent;
    r.x = (h + x_offset_) * factor_;
    r.y = (v + y_offset_) * factor_;
    r.width = w * factor_;
    r.height = height * factor_;
    r.depth = depth * factor_;
    r.page = page;
    r.tag = tag;
    r.line = line;
    r.kind = kind;
    push_back(r);
    return;
  }
  Packed p{};
  p.h = static_cast<int32_t>(h);
  p.v = static_cast<int32_t>(v);
  p.w = static_cast<int32_t>(w);
  p.height = static_cast<int32_t>(height);
  p.depth = static_cast<int32_t>(depth);
  p.page = page;
  p.tag = tag;
  p.line = line;
  p.parent = parent ? *parent : kNoParent;
  p.kind = kind;
  p.wide = false;
  append(p);
}

void SyncRecordList::set_scale(double factor, double x_offset, double y_offset) {
  factor_ = factor;
  x_offset_ = x_offset;
  y_offset_ = y_offset;
}

namespace {
// What a deque of n elements holds: its blocks of about 512 bytes and the table of them.
template <class T>
size_t deque_bytes(size_t n) {
  constexpr size_t per_block = sizeof(T) < 512 ? 512 / sizeof(T) : 1;
  const size_t blocks = n / per_block + 1;
  return blocks * per_block * sizeof(T) + (blocks + 8) * sizeof(void*);
}
}  // namespace

size_t SyncRecordList::memory_bytes() const {
  return blocks_.capacity() * sizeof(blocks_[0]) +
         blocks_.size() * ((size_t{1} << kBlockBits) * sizeof(Packed)) +
         deque_bytes<SyncRecord>(wide_.size()) + deque_bytes<PageRun>(runs_.size());
}

double next_dimension(std::optional<std::string_view>& rest) {
  if (!rest) return 0;
  size_t comma = rest->find(',');
  std::string_view piece = rest->substr(0, comma);
  if (comma == std::string_view::npos) {
    rest.reset();
  } else {
    rest = rest->substr(comma + 1);
  }
  return parse_f64(piece).value_or(0);
}

std::optional<std::string> match_synctex_input(const fs::path& root, std::string_view path) {
  std::string joined =
      !path.empty() && path.front() == '/' ? std::string(path) : root.native() + "/" + std::string(path);
  std::vector<std::string_view> root_parts = normal_components(root.native());
  std::vector<std::string_view> parts = normal_components(joined);
  if (parts.size() >= root_parts.size() &&
      std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
    return strip_root(root_parts, parts);
  }
  std::string normal;
  for (std::string_view part : parts) normal.append("/").append(part);
  if (normal.empty()) normal = "/";
  std::error_code error;
  fs::path canonical = fs::canonical(normal, error);
  if (error) return std::nullopt;
  return strip_root(root_parts, normal_components(canonical.native()));
}

SyncTexData parse_synctex(std::string_view text, const fs::path& root) {
  Parser parser(root);
  parser.feed(text);
  return parser.finish();
}

fs::path synctex_path_for(const fs::path& pdf) {
  fs::path path = pdf;
  path.replace_extension("synctex");
  return path;
}

std::optional<SyncSource> synctex_edit(const SyncTexData& data, double page, double px,
                                       double py) {
  const SyncRecords& records = data.records;
  if (data.inputs.empty() || records.empty()) return std::nullopt;
  const uint32_t p = page_number(page);
  TagSet known(data.inputs, [](const std::string&) { return true; });
  auto answer = [&](const SyncRecord& r) { return SyncSource{data.inputs.at(r.tag), r.line}; };
  // Every pass looks only at the records of the page.
  auto on_page = [&](auto visit) {
    for (const SyncRecordList::PageRun& run : records.page_runs()) {
      if (run.page != p) continue;
      for (size_t i = run.begin; i < run.end; ++i) visit(i);
    }
  };
  auto contains = [px, py](const SyncRecord& r) {
    return r.x - 1 <= px && px <= r.x + r.width + 1 && r.y - r.height - 1 <= py &&
           py <= r.y + r.depth + 1;
  };

  // The line boxes of the page: the "(" boxes holding records of project files that are not
  // boxes themselves, with those records in file order. A rule without height or depth shows
  // nothing: the CJK packages put such rules between characters, carrying the line where the
  // document ends, and the synctex tool never answers with them.
  std::map<size_t, std::vector<size_t>> line_boxes;
  on_page([&](size_t i) {
    char kind = records.kind(i);
    if (kind == '(' || kind == '[' || !known.has(records.tag(i))) return;
    const SyncRecord r = records[i];
    if (kind == 'r' && r.height == 0 && r.depth == 0) return;
    if (r.parent) line_boxes[*r.parent].push_back(i);
  });

  // The smallest horizontal box around the point, with a margin of 1.
  std::optional<size_t> box;
  int64_t box_area = 0;
  on_page([&](size_t i) {
    if (records.kind(i) != '(') return;
    const SyncRecord r = records[i];
    if (!contains(r)) return;
    int64_t area = total_order_key(r.width * (r.height + r.depth));
    if (!box || area < box_area) {
      box = i;
      box_area = area;
    }
  });

  // The record of a line box nearest the point: the distance to it, three times over when right
  // of it. TeX writes records at a line break that carry the line where the paragraph ended,
  // which is the box's own line: the box's first record and, at its right edge, the end of the
  // paragraph's last line. They answer only for a box that holds nothing else; a point beside
  // the box (outside it) does take the end of the paragraph, as the synctex tool does.
  auto nearest_child = [&](size_t b, bool inside) -> std::optional<size_t> {
    auto it = line_boxes.find(b);
    if (it == line_boxes.end()) return std::nullopt;
    const std::vector<size_t>& children = it->second;
    const SyncRecord parent = records[b];
    std::vector<size_t> own;
    for (size_t k = 0; k < children.size(); ++k) {
      const SyncRecord r = records[children[k]];
      bool at_break = r.tag == parent.tag && r.line == parent.line &&
                      (k == 0 || (inside && r.x >= parent.x + parent.width));
      if (!at_break) own.push_back(children[k]);
    }
    std::optional<size_t> child;
    int64_t child_cost = 0;
    for (size_t i : own.empty() ? children : own) {
      const SyncRecord r = records[i];
      int64_t cost = total_order_key(px >= r.x ? px - r.x : 3 * (r.x - px));
      // Beside the box the last of the records at one place answers (at the right edge, the
      // end of the paragraph after the last word), as with the synctex tool.
      if (!child || cost < child_cost || (!inside && cost == child_cost)) {
        child = i;
        child_cost = cost;
      }
    }
    return child;
  };

  // In the gap between two lines of text (outside every line box, with one above and one below
  // across the point), the record nearest the point answers, as the synctex tool has it: the
  // horizontal distance to the record's place plus the vertical distance to the height of its
  // line above the baseline, so that the top of the line below is as near as the baseline of the
  // line above.
  // The records of the boxes inside a line (a heading's number, an inline formula) count with it.
  bool on_line = false;
  for (const auto& [b, children] : line_boxes) {
    const SyncRecord r = records[b];
    on_line |= r.x <= px && px <= r.x + r.width && r.y - r.height <= py && py <= r.y + r.depth;
  }
  if (!on_line) {
    std::optional<size_t> above;
    std::optional<size_t> below;
    double above_gap = 0;
    double below_gap = 0;
    for (const auto& [b, children] : line_boxes) {
      const SyncRecord r = records[b];
      if (!(r.x <= px && px <= r.x + r.width)) continue;
      // A box holding only empty boxes (the page head) is no line of text.
      if (std::all_of(children.begin(), children.end(), [&](size_t i) {
            return records.kind(i) == 'h' || records.kind(i) == 'v';
          }))
        continue;
      double top = r.y - r.height;
      double bottom = r.y + r.depth;
      if (py < top && (!below || top - py < below_gap)) {
        below = b;
        below_gap = top - py;
      } else if (py > bottom && (!above || py - bottom < above_gap)) {
        above = b;
        above_gap = py - bottom;
      }
    }
    // A box around the point that is no line box and holds neither line (a display formula
    // between them) answers for itself, through its records or with its own line.
    if (box && !line_boxes.count(*box)) {
      bool wraps = false;
      for (std::optional<size_t> side : {above, below}) {
        if (!side) continue;
        for (std::optional<uint32_t> up = records[*side].parent; up && !wraps;
             up = records[*up].parent)
          wraps = *up == *box;
      }
      if (!wraps) {
        if (std::optional<size_t> child = nearest_child(*box, true)) return answer(records[*child]);
        if (known.has(records.tag(*box))) return answer(records[*box]);
      }
    }
    if (above && below) {
      std::optional<size_t> closest;
      double closest_distance = 0;
      for (size_t line : {*below, *above}) {
        const SyncRecord box = records[line];
        for (const auto& [b, children] : line_boxes) {
          // The line box itself and the line boxes nested in it.
          bool within = b == line;
          std::optional<uint32_t> up = records[b].parent;
          for (int depth = 0; !within && up && depth < 8; ++depth) {
            within = *up == line;
            up = records[*up].parent;
          }
          if (!within) continue;
          for (size_t i : children) {
            const SyncRecord r = records[i];
            double d = std::fabs(px - r.x) + gap(py, r.y - box.height, r.y);
            if (!closest || d < closest_distance) {
              closest = i;
              closest_distance = d;
            }
          }
        }
      }
      // A box lying wholly between the two lines that is no line box (a display formula) counts
      // too, by its distance, with its own line.
      const double gap_top = records[*above].y + records[*above].depth;
      const double gap_bottom = records[*below].y - records[*below].height;
      on_page([&](size_t i) {
        if (records.kind(i) != '(' || line_boxes.count(i) || !known.has(records.tag(i))) return;
        const SyncRecord r = records[i];
        if (!(r.y - r.height >= gap_top && r.y + r.depth <= gap_bottom)) return;
        double d = gap(px, r.x, r.x + r.width) + gap(py, r.y - r.height, r.y + r.depth);
        if (!closest || d < closest_distance) {
          closest = i;
          closest_distance = d;
        }
      });
      if (closest) return answer(records[*closest]);
    }
  }

  // A box that is not a line box and holds the point outside every line box of a page with
  // text wraps a whole region (a page body, a float): the point is outside the text.
  bool in_line_box = false;
  for (const auto& [b, children] : line_boxes) in_line_box |= contains(records[b]);
  if (box && (line_boxes.empty() || line_boxes.count(*box) || in_line_box)) {
    if (std::optional<size_t> child = nearest_child(*box, true)) return answer(records[*child]);
    if (known.has(records.tag(*box))) return answer(records[*box]);
  }

  if (!in_line_box && !line_boxes.empty()) {
    // Outside every line box: the nearest line box answers through its records.
    std::optional<size_t> nearest_box;
    int64_t nearest_box_distance = 0;
    for (const auto& [b, children] : line_boxes) {
      const SyncRecord r = records[b];
      double dx = gap(px, r.x, r.x + r.width);
      double dy = gap(py, r.y - r.height, r.y + r.depth);
      int64_t distance = total_order_key(dx * dx + dy * dy);
      if (!nearest_box || distance < nearest_box_distance) {
        nearest_box = b;
        nearest_box_distance = distance;
      }
    }
    if (std::optional<size_t> child = nearest_child(*nearest_box, false)) {
      return answer(records[*child]);
    }
  }

  // The record whose box lies nearest the point.
  std::optional<size_t> nearest;
  int64_t nearest_distance = 0;
  on_page([&](size_t i) {
    if (records.kind(i) == '[' || !known.has(records.tag(i))) return;
    const SyncRecord r = records[i];
    double dx = gap(px, r.x, r.x + r.width);
    double dy = gap(py, r.y - r.height, r.y + r.depth);
    int64_t distance = total_order_key(dx * dx + dy * dy);
    if (!nearest || distance < nearest_distance) {
      nearest = i;
      nearest_distance = distance;
    }
  });
  if (nearest) return answer(records[*nearest]);
  return std::nullopt;
}

std::optional<SyncSpot> synctex_view(const SyncTexData& data, std::string_view file,
                                     uint32_t line) {
  const SyncRecords& records = data.records;
  TagSet tags(data.inputs, [file](const std::string& path) { return path == file; });
  if (tags.empty()) return std::nullopt;

  // The line itself or the nearest typeset one after it, else the nearest before it.
  std::optional<uint32_t> after;
  std::optional<uint32_t> before;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records.page(i) == 0 || !tags.has(records.tag(i))) continue;
    uint32_t l = records.line(i);
    if (l >= line) {
      if (!after || l < *after) after = l;
    } else if (!before || l > *before) {
      before = l;
    }
  }
  if (!after && !before) return std::nullopt;
  const uint32_t target = after ? *after : *before;

  std::vector<size_t> matches;
  uint32_t page = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records.line(i) != target || records.page(i) == 0 || !tags.has(records.tag(i))) continue;
    matches.push_back(i);
    page = std::min(page, records.page(i));
  }

  std::vector<SyncRecord> boxes;
  std::optional<SyncRecord> first;
  for (size_t i : matches) {
    if (records.page(i) != page) continue;
    const SyncRecord r = records[i];
    if (!first) first = r;
    std::optional<SyncRecord> b;
    if (r.kind == '(') {
      b = r;
    } else if (r.parent) {
      b = records[*r.parent];
    }
    if (b && b->width > 0) boxes.push_back(*b);
  }

  if (boxes.empty()) {
    double h = std::fmax(first->height, 8);
    return SyncSpot{page, first->x, first->y - h, std::fmax(first->width, 0), h + first->depth};
  }
  std::stable_sort(boxes.begin(), boxes.end(), [](const SyncRecord& a, const SyncRecord& b) {
    return total_order_key(a.y - a.height) < total_order_key(b.y - b.height);
  });
  double left = boxes[0].x;
  double top = boxes[0].y - boxes[0].height;
  double right = boxes[0].x + boxes[0].width;
  double bottom = boxes[0].y + boxes[0].depth;
  for (size_t i = 1; i < boxes.size(); ++i) {
    const SyncRecord& b = boxes[i];
    double b_top = b.y - b.height;
    double b_bottom = b.y + b.depth;
    if (b_top - bottom > 24) break;  // a gap: the next boxes belong elsewhere
    if (b_bottom - top > 400) break;  // too tall to be one line's place
    left = std::fmin(left, b.x);
    top = std::fmin(top, b_top);
    right = std::fmax(right, b.x + b.width);
    bottom = std::fmax(bottom, b_bottom);
  }
  return SyncSpot{page, left, top, right - left, bottom - top};
}

std::optional<double> query_number(const Request& request, std::string_view name) {
  const std::string* value = request.query_param(name);
  if (!value) return std::nullopt;
  return parse_f64(*value);
}

std::optional<uint32_t> query_u32(const Request& request, std::string_view name) {
  const std::string* value = request.query_param(name);
  if (!value) return std::nullopt;
  return parse_u32(*value);
}

std::variant<std::shared_ptr<const SyncTexData>, Reply> SyncTexCache::load(
    std::string_view project_id, const fs::path& root, const fs::path& path,
    std::string_view compiler) {
  auto unavailable = [compiler] {
    Fail f = new_fail("synctex.unavailable",
                      "这次编译没有 SyncTeX 数据（引擎 " + std::string(compiler) + "）");
    return respond_error(add_param(std::move(f), "engine", std::string(compiler)), 501);
  };
  auto stamp_of = [](const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };

  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable();
  const Stamp stamp = stamp_of(st);
  std::promise<Loaded> promise;
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(project_id);
    if (it != entries_.end() && it->second.root == root && it->second.path == path &&
        it->second.stamp == stamp) {
      it->second.used = ++tick_;
      return it->second.data;
    }
    // The same file being read for another lookup: wait for that read instead of a second one.
    for (const std::shared_ptr<Flight>& f : flights_) {
      if (f->root == root && f->path == path && f->stamp == stamp) {
        std::shared_future<Loaded> done = f->done;
        lock.unlock();
        return done.get();
      }
    }
    flight = std::make_shared<Flight>(Flight{root, path, stamp, promise.get_future().share()});
    flights_.push_back(flight);
  }
  auto land = [&] {
    std::lock_guard lock(mutex_);
    flights_.erase(std::find(flights_.begin(), flights_.end(), flight));
  };
  Loaded loaded;
  try {
    loaded = read(project_id, root, path, compiler);
  } catch (...) {
    land();
    promise.set_exception(std::current_exception());
    throw;
  }
  land();
  promise.set_value(loaded);
  return loaded;
}

SyncTexCache::Loaded SyncTexCache::read(std::string_view project_id, const fs::path& root,
                                        const fs::path& path, std::string_view compiler) {
  auto unavailable = [compiler] {
    Fail f = new_fail("synctex.unavailable",
                      "这次编译没有 SyncTeX 数据（引擎 " + std::string(compiler) + "）");
    return respond_error(add_param(std::move(f), "engine", std::string(compiler)), 501);
  };
  auto read_failed = [](const std::error_code& error) {
    Fail f = new_fail("synctex.readFailed", "读取 SyncTeX 失败: " + error.message());
    return respond_error(add_detail(std::move(f), error), 500);
  };
  struct stat st;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return read_failed(last_error());
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unavailable();
  }
  // Read and parse piece by piece: the text is never held whole. The parse holds its bytes
  // within the live budget; what it was granted goes back when its data is let go.
  const std::shared_ptr<Account> account = account_;
  auto give_back = [account](size_t bytes) { account->live.fetch_sub(bytes); };
  Parser parser(root, [this](size_t bytes) { return reserve(bytes); });
  std::string piece(size_t{256} << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error = last_error();
      ::close(fd);
      give_back(parser.granted());
      return read_failed(error);
    }
    if (n == 0 || parser.over_budget()) break;
    parser.feed(std::string_view(piece.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  auto parsed = std::make_unique<SyncTexData>(parser.finish());
  if (parser.over_budget()) {
    parsed.reset();
    give_back(parser.granted());
    return unavailable();
  }

  // What served only the parse (the box stack, a line cut between reads) is gone now.
  size_t size = sizeof(SyncTexData) + parsed->records.memory_bytes();
  for (const auto& [tag, input] : parsed->inputs) size += sizeof(tag) + input.capacity() + 64;
  const size_t held = std::min(size, parser.granted());
  give_back(parser.granted() - held);
  std::shared_ptr<const SyncTexData> data(parsed.release(),
                                          [give_back, held](const SyncTexData* gone) {
                                            delete gone;
                                            give_back(held);
                                          });
  Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  keep(project_id, Entry{root, path, stamp, data, size, 0});
  return data;
}

bool SyncTexCache::reserve(size_t bytes) {
  for (;;) {
    size_t live = account_->live.load();
    if (bytes <= live_budget_ && live <= live_budget_ - bytes) {
      if (!account_->live.compare_exchange_weak(live, live + bytes)) continue;
      size_t peak = account_->peak.load();
      while (peak < live + bytes && !account_->peak.compare_exchange_weak(peak, live + bytes)) {
      }
      return true;
    }
    // Make room: the least recently used entry goes; its bytes come back once no lookup holds
    // it any more.
    std::shared_ptr<const SyncTexData> dropped;
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty()) return false;
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.used < oldest->second.used) oldest = e;
      }
      dropped = std::move(oldest->second.data);
      total_ -= oldest->second.bytes;
      entries_.erase(oldest);
    }
  }
}

void SyncTexCache::keep(std::string_view project_id, Entry entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(project_id);
  if (it != entries_.end()) {
    total_ -= it->second.bytes;
    entries_.erase(it);
  }
  if (entry.bytes > budget_) return;
  entry.used = ++tick_;
  total_ += entry.bytes;
  auto kept = entries_.emplace(std::string(project_id), std::move(entry)).first;
  while (total_ > budget_) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e != kept && (oldest == entries_.end() || e->second.used < oldest->second.used))
        oldest = e;
    }
    total_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

}  // namespace quor
