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
    std::optional<uint32_t> container;
    if (!stack_.empty()) container = stack_.back().record;
    std::optional<uint32_t> parent;
    if (!stack_.empty() && stack_.back().hbox != kNone) parent = stack_.back().hbox;
    uint32_t index = static_cast<uint32_t>(data_.records.size());
    data_.records.push_scaled(kind, *tag, *line, *h, *v, w, ht, d, page_, parent, container);
    if (kind == '(') stack_.push_back({index, index});
    if (kind == '[') stack_.push_back({index, parent ? *parent : kNone});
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
  // An open "(" or "[" record and the innermost "(" record open with it (itself for a "(").
  static constexpr uint32_t kNone = 0xffffffffu;
  struct Open {
    uint32_t record;
    uint32_t hbox;
  };
  std::vector<Open> stack_;  // innermost last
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
  p.container = kNoParent;
  p.kind = record.kind;
  wide_.push_back(record);
  append(p);
}

void SyncRecordList::push_scaled(char kind, uint32_t tag, uint32_t line, double h, double v,
                                 double w, double height, double depth, uint32_t page,
                                 std::optional<uint32_t> parent,
                                 std::optional<uint32_t> container) {
  auto whole = [](double value) {
    return value >= INT32_MIN && value <= INT32_MAX && value == std::trunc(value) &&
           !(value == 0 && std::signbit(value));
  };
  if (!whole(h) || !whole(v) || !whole(w) || !whole(height) || !whole(depth) ||
      (parent && *parent == kNoParent) || (container && *container == kNoParent)) {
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
    if (container != parent) containers_[size_ - 1] = container;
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
  p.container = container ? *container : kNoParent;
  p.kind = kind;
  p.wide = false;
  append(p);
}

std::optional<uint32_t> SyncRecordList::container(size_t i) const {
  const Packed& p = at(i);
  if (p.wide) {
    auto it = containers_.find(i);
    return it != containers_.end() ? it->second : wide_[static_cast<uint32_t>(p.h)].parent;
  }
  if (p.container == kNoParent) return std::nullopt;
  return p.container;
}

SyncRecordList::Units SyncRecordList::units(size_t i) const {
  const Packed& p = at(i);
  if (p.wide) {
    const SyncRecord& r = wide_[static_cast<uint32_t>(p.h)];
    return {r.x / factor_ - x_offset_, r.y / factor_ - y_offset_, r.width / factor_,
            r.height / factor_, r.depth / factor_};
  }
  return {static_cast<double>(p.h), static_cast<double>(p.v), static_cast<double>(p.w),
          static_cast<double>(p.height), static_cast<double>(p.depth)};
}

std::pair<double, double> SyncRecordList::point_units(double x, double y) const {
  return {std::trunc(x / factor_ - x_offset_), std::trunc(y / factor_ - y_offset_)};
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
         deque_bytes<SyncRecord>(wide_.size()) + deque_bytes<PageRun>(runs_.size()) +
         containers_.size() * 64;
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

namespace {

// The tree of one page as the synctex tool (TeX Live's, version 1.21) sees it, for the edit
// lookup: every record of the page in file order under the box that was open when it was read,
// each horizontal box with its visible extent (grown over what its records reach, since some
// boxes have no width although they hold text), and two boundaries added to each horizontal box:
// one at its start with its own file and the line of its first record, and one at the right edge
// of its visible extent with the file and line of its last record. Words at the start of a box
// and a kern and a glue at its end are given the lines the tool gives them. Positions are in the
// file's units. A query follows the tool's edit query: the smallest horizontal box around the
// point, the deepest box inside it around the point, then its records to the left and to the
// right of the point, the smaller line of the two first; a point around no horizontal box takes
// the record nearest to it in the page's first box.
class PageTree {
 public:
  // The most records of one page the tree is built for: a real page holds some thousands, and
  // the tree costs about a hundred bytes a record while a lookup runs.
  static constexpr size_t kMaxRecords = size_t{1} << 18;

  PageTree(const SyncRecords& records, uint32_t page) : records_(records) {
    size_t count = 0;
    for (const SyncRecordList::PageRun& run : records.page_runs())
      count += run.page == page ? run.end - run.begin : 0;
    if (count > kMaxRecords) return;
    nodes_.reserve(count);
    for (const SyncRecordList::PageRun& run : records.page_runs()) {
      if (run.page != page) continue;
      const int32_t offset = static_cast<int32_t>(nodes_.size()) - static_cast<int32_t>(run.begin);
      open_.assign(1, Level{-1, 0, -1});  // the page itself
      pending_.clear();
      last_kern_ = last_glue_ = -1;
      for (size_t g = run.begin; g < run.end; ++g) {
        const int32_t i = static_cast<int32_t>(nodes_.size());
        std::optional<uint32_t> c = records.container(g);
        int32_t parent = c && *c >= run.begin && *c < g ? static_cast<int32_t>(*c) + offset : -1;
        while (open_.size() > 1 && open_.back().box != parent) close(i);
        parent = open_.back().box;
        const char kind = records.kind(g);
        nodes_.push_back({static_cast<uint32_t>(g), parent, i + 1, -1, records.tag(g),
                          records.line(g)});
        const int32_t previous = open_.back().last;
        open_.back().last = i;
        if (kind == '(' || kind == '[') {
          if (kind == '(') {
            const SyncRecordList::Units u = records.units(g);
            nodes_.back().box = static_cast<int32_t>(boxes_.size());
            boxes_.push_back({u.h, u.v, u.width, u.height, u.depth, -1, 0, 0});
          }
          open_.push_back(Level{i, static_cast<int32_t>(pending_.size()), -1});
          last_kern_ = last_glue_ = -1;
          continue;
        }
        if (parent >= 0 && nodes_[parent].box >= 0) grow(boxes_[nodes_[parent].box], kind, g);
        if (kind == 'x') {
          // Words at the start of a horizontal box are often recorded with the line of
          // something before them: they take the line of what follows them in the box.
          const bool leading = previous < 0 && parent >= 0 && nodes_[parent].box >= 0;
          if (leading || open_.back().pending < static_cast<int32_t>(pending_.size()))
            pending_.push_back(i);
          last_kern_ = last_glue_ = -1;
          continue;
        }
        settle(i);
        if (kind == 'k') {
          last_kern_ = i;
          last_glue_ = -1;
          before_kern_ = previous;
        } else if (kind == 'g' && last_kern_ >= 0) {
          last_glue_ = i;
        } else {
          last_kern_ = last_glue_ = -1;
        }
      }
      while (open_.size() > 1) close(static_cast<int32_t>(nodes_.size()));
    }
  }

  // The (tag, line) answers for the point (hx, hv) in the file's units: of a record left and one
  // right of the point, both when they differ, the smaller line first (the nearer on the same
  // line); else the nearer.
  std::vector<std::pair<uint32_t, uint32_t>> query(double hx, double hv) {
    hx_ = hx;
    hv_ = hv;
    if (nodes_.empty()) return {};
    // The smallest horizontal box around the point; the tool looks at the boxes latest closed
    // first, and the later one in that order wins a tie.
    std::optional<Ref> node;
    for (auto it = closed_.rbegin(); it != closed_.rend(); ++it) {
      Ref box{*it, kRecord};
      if (!in_box(box)) continue;
      node = !node ? box : smaller(box, *node);
    }
    Pair nds;
    Ref answer_node{0, kRecord};
    if (node) {
      std::optional<Ref> deep = deepest(*node, 0);
      answer_node = deep ? *deep : *node;
      nds = closest_children(answer_node, 0);
    } else {
      // Around no horizontal box: the record nearest the point inside the page's first box.
      nds.l = closest_deep_child(answer_node, 0);
    }
    auto answer = [this](Ref r) { return std::make_pair(tag(r), line(r)); };
    if (nds.l.node && nds.r.node) {
      const Ref l = *nds.l.node;
      const Ref r = *nds.r.node;
      if (tag(l) != tag(r) || line(l) != line(r)) {
        if (line(r) < line(l) || (line(r) == line(l) && nds.l.distance > nds.r.distance))
          return {answer(r), answer(l)};
        return {answer(l), answer(r)};
      }
      return {answer(nds.l.distance > nds.r.distance ? r : l)};
    }
    if (nds.r.node) return {answer(*nds.r.node)};
    if (nds.l.node) return {answer(*nds.l.node)};
    return {answer(answer_node)};
  }

 private:
  // A record of the page, or one of the two boundaries of a horizontal box.
  enum Part : uint8_t { kRecord, kStart, kEnd };
  struct Ref {
    int32_t node;
    Part part;
  };
  struct Node {
    uint32_t record;
    int32_t parent;  // -1 at the top of the page
    int32_t end;     // the node after its subtree
    int32_t box;     // index into boxes_ for a horizontal box, else -1
    uint32_t tag;    // the file and line it answers with
    uint32_t line;
  };
  struct Visible {
    double h, v, width, height, depth;
    int32_t last;  // the last node directly inside, -1 for none
    // The files and lines its start and its end answer with.
    uint32_t start_line;
    uint32_t end_tag, end_line;
  };
  // A box open while the page is read (or the page itself, box -1): the nodes directly in it
  // whose line waits for what follows them start at `pending` in pending_.
  struct Level {
    int32_t box;
    int32_t pending;
    int32_t last;  // the last node directly inside, -1 for none
  };
  static constexpr double kFar = std::numeric_limits<double>::infinity();
  // How deep the lookups follow nested boxes: a hostile file may nest a great many.
  static constexpr int kMaxDepth = 400;
  struct Distance {
    std::optional<Ref> node;
    double distance = kFar;
  };
  struct Pair {
    Distance l;
    Distance r;
  };

  // Grows a visible extent over [min_h, max_h] x [min_v, max_v], on one side of each axis as the
  // tool does.
  static void contain(Visible& box, double min_h, double min_v, double max_h, double max_v) {
    if (box.width < 0) {
      const double right = box.h;
      const double left = right + box.width;
      if (min_h < left) {
        box.width = min_h - right;
      } else if (max_h > right) {
        box.h = max_h;
        box.width = left - max_h;
      }
    } else {
      const double left = box.h;
      const double right = left + box.width;
      if (min_h < left) {
        box.h = min_h;
        box.width = right - min_h;
      } else if (max_h > right) {
        box.width = max_h - left;
      }
    }
    const double top = box.v - box.height;
    const double bottom = box.v + box.depth;
    if (min_v < top) {
      box.height = box.v - min_v;
    } else if (max_v > bottom) {
      box.depth = max_v - box.v;
    }
  }

  // Grows the visible extent of a horizontal box over a record read into it.
  void grow(Visible& box, char kind, size_t g) const {
    const SyncRecordList::Units u = records_.units(g);
    switch (kind) {
      case 'k':  // the kern's place is recorded after the move
        if (u.width > 0) {
          contain(box, u.h - u.width, u.v - u.height, u.h, u.v + u.depth);
        } else {
          contain(box, u.h, u.v - u.height, u.h - u.width, u.v + u.depth);
        }
        break;
      case 'g':
      case '$':
      case 'x':
        contain(box, u.h, u.v, u.h, u.v);
        break;
      case 'h':
        if (u.width < 0) {
          contain(box, u.h + u.width, u.v - u.height, u.h, u.v + u.depth);
        } else {
          contain(box, u.h, u.v - u.height, u.h + u.width, u.v + u.depth);
        }
        break;
      default:  // rules are often far too big; boxes count when they close
        break;
    }
  }

  // The words waiting at the innermost open level take the file and line of node i.
  void settle(int32_t i) {
    const size_t from = static_cast<size_t>(open_.back().pending);
    for (size_t k = from; k < pending_.size(); ++k) {
      nodes_[pending_[k]].tag = nodes_[i].tag;
      nodes_[pending_[k]].line = nodes_[i].line;
    }
    pending_.resize(from);
  }

  // Closes the innermost open box; `end` is the node after it.
  void close(int32_t end) {
    const Level level = open_.back();
    const int32_t b = level.box;
    nodes_[b].end = end;
    if (nodes_[b].box >= 0) {
      closed_.push_back(b);
      Visible& box = boxes_[nodes_[b].box];
      box.last = level.last;
      // Its start answers with its own file and the line of its first node, its end with the
      // file and line of its last node.
      const bool empty = level.last < 0;
      box.start_line = empty ? nodes_[b].line : nodes_[b + 1].line;
      box.end_tag = empty ? nodes_[b].tag : nodes_[level.last].tag;
      box.end_line = empty ? box.start_line : nodes_[level.last].line;
      // A kern and a glue ending the box answer with what comes before them.
      if (last_kern_ >= 0 && last_glue_ >= 0) {
        const uint32_t tag = before_kern_ < 0 ? nodes_[b].tag : nodes_[before_kern_].tag;
        const uint32_t line = before_kern_ < 0 ? box.start_line : nodes_[before_kern_].line;
        for (int32_t k : {last_kern_, last_glue_}) {
          nodes_[k].tag = tag;
          nodes_[k].line = line;
        }
      }
    }
    pending_.resize(static_cast<size_t>(level.pending));
    open_.pop_back();
    settle(b);
    last_kern_ = last_glue_ = -1;
    const int32_t parent = nodes_[b].parent;
    if (nodes_[b].box >= 0 && parent >= 0 && nodes_[parent].box >= 0) {
      const Visible& box = boxes_[nodes_[b].box];
      Visible& outer = boxes_[nodes_[parent].box];
      if (box.width < 0) {
        contain(outer, box.h + box.width, box.v - box.height, box.h, box.v + box.depth);
      } else {
        contain(outer, box.h, box.v - box.height, box.h + box.width, box.v + box.depth);
      }
    }
  }

  char kind(Ref r) const { return r.part == kRecord ? records_.kind(nodes_[r.node].record) : 'B'; }
  uint32_t tag(Ref r) const {
    return r.part == kEnd ? boxes_[nodes_[r.node].box].end_tag : nodes_[r.node].tag;
  }
  uint32_t line(Ref r) const {
    if (r.part == kRecord) return nodes_[r.node].line;
    const Visible& box = boxes_[nodes_[r.node].box];
    return r.part == kStart ? box.start_line : box.end_line;
  }
  int32_t parent(Ref r) const { return r.part == kRecord ? nodes_[r.node].parent : r.node; }
  SyncRecordList::Units units(int32_t n) const { return records_.units(nodes_[n].record); }
  // The place of a record or boundary.
  std::pair<double, double> place(Ref r) const {
    if (r.part == kRecord) {
      const SyncRecordList::Units u = units(r.node);
      return {u.h, u.v};
    }
    const Visible& box = boxes_[nodes_[r.node].box];
    return {r.part == kStart ? box.h : box.h + box.width, box.v};
  }
  // The height and depth of the box a record lies in (0 at the top of the page).
  std::pair<double, double> parent_extent(Ref r) const {
    const int32_t p = parent(r);
    if (p < 0) return {0, 0};
    const SyncRecordList::Units u = units(p);
    return {std::fabs(u.height), std::fabs(u.depth)};
  }
  bool is_box(Ref r) const {
    const char k = kind(r);
    return k == '(' || k == '[' || k == 'h' || k == 'v';
  }
  bool has_child(Ref r) const {
    if (r.part != kRecord) return false;
    const char k = kind(r);
    return k == '(' || (k == '[' && nodes_[r.node].end > r.node + 1);
  }
  // Calls visit(child) for the children of a box in order, the boundaries of a horizontal box
  // first and last; stops when visit returns true.
  template <class Visit>
  void children(Ref r, Visit visit) const {
    if (!has_child(r)) return;
    const bool hbox = kind(r) == '(';
    if (hbox && visit(Ref{r.node, kStart})) return;
    for (int32_t c = r.node + 1; c < nodes_[r.node].end;) {
      if (visit(Ref{c, kRecord})) return;
      const char k = records_.kind(nodes_[c].record);
      c = k == '(' || k == '[' ? nodes_[c].end : c + 1;
    }
    if (hbox) visit(Ref{r.node, kEnd});
  }

  static double signed_gap(double hit, double min, double max) {
    if (hit < min) return min - hit;
    if (hit > max) return max - hit;
    return 0;
  }
  // Horizontal: positive when the record lies right of the point, negative left of it.
  double h_distance(Ref r) const {
    switch (kind(r)) {
      case '[':
      case 'v':
      case 'h': {
        const SyncRecordList::Units u = units(r.node);
        return signed_gap(hx_, u.h, u.h + std::fabs(u.width));
      }
      case '(': {
        const Visible& box = boxes_[nodes_[r.node].box];
        return signed_gap(hx_, box.h, box.h + std::fabs(box.width));
      }
      case 'k': {
        // Measured from the nearer edge of the kern, a little farther than other records.
        const SyncRecordList::Units u = units(r.node);
        const double min = u.width < 0 ? u.h : u.h - u.width;
        const double max = u.width < 0 ? u.h - u.width : u.h;
        const double mid = std::trunc((min + max) / 2);
        if (hx_ < min) return min - hx_ + 1;
        if (hx_ > max) return max - hx_ - 1;
        if (hx_ > mid) return max - hx_ + 1;
        return min - hx_ - 1;
      }
      case 'r':
      case 'g':
      case '$':
      case 'x':
      case 'B':
        return place(r).first - hx_;
      default:
        return kFar;
    }
  }
  // Vertical: positive when the record lies below the point (y grows downwards).
  double v_distance(Ref r) const {
    switch (kind(r)) {
      case '[':
      case 'v':
      case 'h': {
        const SyncRecordList::Units u = units(r.node);
        return signed_gap(hv_, u.v - std::fabs(u.height), u.v + std::fabs(u.depth));
      }
      case '(': {
        const Visible& box = boxes_[nodes_[r.node].box];
        return signed_gap(hv_, box.v - std::fabs(box.height), box.v + std::fabs(box.depth));
      }
      case 'r':
      case 'k':
      case 'g':
      case '$': {
        const double v = units(r.node).v;
        const auto [height, depth] = parent_extent(r);
        return signed_gap(hv_, v - height, v + depth);
      }
      default:
        return kFar;
    }
  }
  bool in_box(Ref r) const { return h_distance(r) == 0 && v_distance(r) == 0; }

  // The distance to a rectangle: along one axis beside it, the sum of both beyond a corner.
  double to_rectangle(double min_h, double min_v, double max_h, double max_v) const {
    const double dh = hx_ < min_h ? min_h - hx_ : hx_ > max_h ? hx_ - max_h : 0;
    const double dv = hv_ < min_v ? min_v - hv_ : hv_ > max_v ? hv_ - max_v : 0;
    return dh + dv;
  }
  double distance(Ref r) const {
    switch (kind(r)) {
      case '[': {
        const SyncRecordList::Units u = units(r.node);
        return to_rectangle(u.h, u.v - std::fabs(u.height), u.h + std::fabs(u.width),
                            u.v + std::fabs(u.depth));
      }
      case '(': {
        const Visible& b = boxes_[nodes_[r.node].box];
        return to_rectangle(b.h, b.v - std::fabs(b.height), b.h + std::fabs(b.width),
                            b.v + std::fabs(b.depth));
      }
      case 'v':
      case 'h': {
        // The nearer of its left and right edges.
        const SyncRecordList::Units u = units(r.node);
        const double top = u.v - std::fabs(u.height);
        const double bottom = u.v + std::fabs(u.depth);
        const double right = u.h + std::fabs(u.width);
        return std::fmin(to_rectangle(u.h, top, u.h, bottom), to_rectangle(right, top, right, bottom));
      }
      case 'k': {
        // The nearer of the kern's two ends, over the height of its line.
        const SyncRecordList::Units u = units(r.node);
        const double top = u.v - parent_extent(r).first;
        return std::fmin(to_rectangle(u.h, top, u.h, u.v),
                         to_rectangle(u.h - u.width, top, u.h - u.width, u.v));
      }
      case 'g':
      case '$':
      case 'x':
      case 'B': {
        const auto [h, v] = place(r);
        const double top = v - parent_extent(r).first;
        return to_rectangle(h, top, h, v);
      }
      default:  // rules never answer as the nearest record
        return kFar;
    }
  }

  // Of two horizontal boxes around the point, the smaller visible area; on a tie the wider box
  // as written, then the lower one, then the first.
  Ref smaller(Ref a, Ref b) const {
    const Visible& va = boxes_[nodes_[a.node].box];
    const Visible& vb = boxes_[nodes_[b.node].box];
    const double ha = std::fabs(va.height) + std::fabs(va.depth);
    const double hb = std::fabs(vb.height) + std::fabs(vb.depth);
    const double area_a = ha * std::fabs(va.width);
    const double area_b = hb * std::fabs(vb.width);
    if (area_a < area_b) return a;
    if (area_a > area_b) return b;
    const double wa = std::fabs(units(a.node).width);
    const double wb = std::fabs(units(b.node).width);
    if (wa > wb) return a;
    if (wa < wb) return b;
    if (ha < hb) return a;
    if (ha > hb) return b;
    return a;
  }

  // The deepest box inside r around the point; in a vertical box, the nearest of its boxes that
  // hold something.
  std::optional<Ref> deepest(Ref r, int depth) const {
    if (!has_child(r) || depth > kMaxDepth) return std::nullopt;
    std::optional<Ref> found;
    children(r, [&](Ref c) {
      if (in_box(c)) found = deepest(c, depth + 1);
      return found.has_value();
    });
    if (found) return found;
    if (kind(r) == '[') {
      Distance best;
      children(r, [&](Ref c) {
        if (has_child(c)) {
          double d = distance(c);
          if (d <= best.distance) best = {c, d};
        }
        return false;
      });
      if (best.node) return best.node;
    }
    if (in_box(r)) return r;
    return std::nullopt;
  }
  // The same without asking first whether a child lies around the point, with the distance.
  Distance deepest_with_distance(Ref r, int depth) const {
    if (!has_child(r) || depth > kMaxDepth) return {};
    Distance found;
    children(r, [&](Ref c) {
      found = deepest_with_distance(c, depth + 1);
      return found.node.has_value();
    });
    if (found.node) return found;
    if (kind(r) == '[') {
      Distance best;
      children(r, [&](Ref c) {
        if (has_child(c)) {
          double d = distance(c);
          if (d < best.distance) best = {c, d};
        }
        return false;
      });
      if (best.node) return best;
    }
    if (in_box(r)) return {r, 0};
    return {};
  }
  // The record nearest the point among all those inside r; of equally near ones the last that
  // is no kern.
  Distance closest_deep_child(Ref r, int depth) const {
    Distance best;
    if (depth > kMaxDepth) return best;
    children(r, [&](Ref c) {
      Distance nd = is_box(c) ? closest_deep_child(c, depth + 1) : Distance{c, distance(c)};
      if (nd.distance < best.distance ||
          (nd.distance == best.distance && !(nd.node && kind(*nd.node) == 'k')))
        best = nd;
      return false;
    });
    return best;
  }
  // The records of a horizontal box nearest to the left and to the right of the point, each
  // narrowed to the deepest record inside it; a child around the point is looked into instead.
  Pair closest_children(Ref r, int depth) const {
    Pair nds;
    if (kind(r) != '(' || r.part != kRecord || depth > kMaxDepth) return nds;
    std::optional<Ref> inside;
    children(r, [&](Ref c) {
      double d = h_distance(c);
      Distance* side = nullptr;
      if (d > 0) {
        side = &nds.r;
      } else if (d == 0) {
        // Around the point: a box is looked into; anything else counts as left of it.
        if (has_child(c)) {
          inside = c;
          return true;
        }
        nds.l = {c, 0};
        return false;
      } else {
        d = -d;
        side = &nds.l;
      }
      if (side->distance > d) {
        *side = {c, d};
      } else if (side->distance == d && side->node && tag(*side->node) == tag(c) &&
                 line(*side->node) > line(c)) {
        *side = {c, d};
      }
      return false;
    });
    if (inside) return closest_children(*inside, depth + 1);
    for (Distance* side : {&nds.l, &nds.r}) {
      if (!side->node) continue;
      Distance nd = deepest_with_distance(*side->node, depth + 1);
      if (nd.node) *side = nd;
      nd = closest_deep_child(*side->node, depth + 1);
      if (nd.node) side->node = nd.node;
    }
    return nds;
  }

  const SyncRecords& records_;
  std::vector<Node> nodes_;
  std::vector<Visible> boxes_;
  std::vector<int32_t> closed_;  // the horizontal boxes in the order they closed
  // While the page is read: the open boxes, the words waiting for a line, and a kern followed by
  // a glue as the last nodes read (-1 for none) with the node before the kern.
  std::vector<Level> open_;
  std::vector<int32_t> pending_;
  int32_t last_kern_ = -1;
  int32_t last_glue_ = -1;
  int32_t before_kern_ = -1;
  double hx_ = 0;
  double hv_ = 0;
};

}  // namespace

std::optional<SyncSource> synctex_edit(const SyncTexData& data, double page, double px,
                                       double py) {
  const SyncRecords& records = data.records;
  if (data.inputs.empty() || records.empty()) return std::nullopt;
  // Records before the first sheet lie on no page.
  const uint32_t p = page_number(page);
  if (p == 0) return std::nullopt;
  TagSet known(data.inputs, [](const std::string&) { return true; });
  auto [hx, hv] = records.point_units(px, py);
  for (const auto& [tag, line] : PageTree(records, p).query(hx, hv)) {
    if (known.has(tag)) return SyncSource{data.inputs.at(tag), line};
  }

  // The tool answers with no project file (a page head written by the class), or the page is
  // far too large for its tree: the record of a project file whose box lies nearest the point.
  std::optional<size_t> nearest;
  int64_t nearest_distance = 0;
  for (const SyncRecordList::PageRun& run : records.page_runs()) {
    if (run.page != p) continue;
    for (size_t i = run.begin; i < run.end; ++i) {
      if (records.kind(i) == '[' || !known.has(records.tag(i))) continue;
      const SyncRecord r = records[i];
      double dx = gap(px, r.x, r.x + r.width);
      double dy = gap(py, r.y - r.height, r.y + r.depth);
      int64_t distance = total_order_key(dx * dx + dy * dy);
      if (!nearest || distance < nearest_distance) {
        nearest = i;
        nearest_distance = distance;
      }
    }
  }
  if (nearest) return SyncSource{data.inputs.at(records.tag(*nearest)), records.line(*nearest)};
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
