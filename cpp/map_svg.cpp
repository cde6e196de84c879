// The sector map as an SVG picture: runs laid out row by row over a grid of cells.
#include "lmolefio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace lmolefio {

namespace {

// Pixel layout shared by the grid, its lines and the legend. The grid starts at 44 so that the
// heading, with its baseline at 24, fits above it. Legend lines are 18 apart, which leaves 6
// pixels between swatches of kCell.
constexpr int kCell = 12;   // pixels per cell
constexpr int kMargin = 10; // around everything
constexpr int kGridTop = 44;
constexpr int kLegendLine = 18;
// Caps the stream lines of the legend. The lines for other uses don't count towards it, and one
// extra line tells how many streams were left out.
constexpr size_t kLegendStreams = 48;

// Escapes text for element content and for attributes in double quotes. The apostrophe passes
// unchanged, so an attribute in single quotes could not take this output. Other bytes are copied
// as they are.
std::string xmlText(const std::string &text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Channels must lie in 0 to 1: the buffer holds exactly '#', six digits and the terminating 0. A
// channel of 0.888 becomes 226, written e2.
std::string hexColor(double r, double g, double b) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(std::lround(r * 255)),
                static_cast<unsigned>(std::lround(g * 255)),
                static_cast<unsigned>(std::lround(b * 255)));
  return text;
}

// A hue of its own for each stream, light, so that no stream takes a table's dark color.
std::string streamColor(int32_t entry) {
  // Steps of about 137.5 degrees, the golden angle, put neighboring entries far apart on the color
  // wheel. Dividing by 60 leaves the sixth of the wheel in the whole part: entry 1 gives 2.29 and
  // so case 2.
  const double h = std::fmod(static_cast<double>(entry) * 137.508, 360.0) / 60.0;
  const double s = 0.6;
  const double l = 0.72;
  // HSL to RGB. With these constants c is 0.336 and m is 0.552, so channels stay between 0.552 and
  // 0.888, inside the range hexColor needs. Entry 0 comes out as #e28d8d, entry 1 as #8de2a6.
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  const double m = l - c / 2;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
  case 0:
    r = c, g = x;
    break;
  case 1:
    r = x, g = c;
    break;
  case 2:
    g = c, b = x;
    break;
  case 3:
    g = x, b = c;
    break;
  case 4:
    r = x, b = c;
    break;
  default:
    r = c, b = x;
    break;
  }
  return hexColor(r + m, g + m, b + m);
}

// Fixed colors for uses other than stream. Both callers send streams to streamColor first, so the
// magenta default marks a use that has no case here.
const char *useColor(sector_use use) {
  switch (use) {
  case sector_use::header:
    return "#404040";
  case sector_use::fat:
    return "#1f3a93";
  case sector_use::difat:
    return "#5b2c83";
  case sector_use::mini_fat:
    return "#0b6e4f";
  case sector_use::directory:
    return "#a04000";
  case sector_use::mini_stream:
    return "#6c7a89";
  case sector_use::free:
    return "#ffffff";
  case sector_use::orphan:
    return "#800000";
  case sector_use::shared:
    return "#e00000";
  case sector_use::beyond:
    return "#000000";
  case sector_use::tail:
    return "#8a7f00";
  case sector_use::unchecked:
    return "#d0d0d0";
  default:
    return "#ff00ff";
  }
}

// Decides the red outline in the grid and the red swatch border in the legend, so both agree on
// what counts as damage.
bool damaged(sector_use use) {
  return use == sector_use::shared || use == sector_use::orphan || use == sector_use::beyond ||
         use == sector_use::tail;
}

// Stream color depends on the entry alone, so scattered runs of one stream match each other and
// their legend line.
std::string colorOf(const SectorRun &run) {
  return run.use == sector_use::stream ? streamColor(run.entry) : useColor(run.use);
}

// The text for a run in titles. drawGroups also uses it as the key for counting, so runs with
// equal text are added together there; a change of wording that drops a detail would merge more
// runs.
std::string describe(const SectorRun &run) {
  std::string text = to_string(run.use);
  if (!run.owner.empty())
    text += " " + run.owner;
  // A shared run names both claimants, each with its use in parentheses. A second claimant without
  // an owner name appears as "the" and its use instead.
  if (run.use == sector_use::shared)
    text += std::string(" (") + to_string(run.owner_use) + ") and " +
            (run.other_owner.empty() ? std::string("the ") + to_string(run.other_use)
                                     : run.other_owner + " (" + to_string(run.other_use) + ")");
  return text;
}

// Both ends are inclusive: 7 and 7 give "sector 7", 7 and 9 give "sectors 7 to 9".
std::string span(const char *unit, int64_t first, int64_t last) {
  return first == last
             ? std::string(unit) + " " + std::to_string(first)
             : std::string(unit) + "s " + std::to_string(first) + " to " + std::to_string(last);
}

// One cell of the grid: the units it stands for and the run that holds most of them.
struct Cell {
  // Points into the map's run list. Null until drawGroups puts the first unit into the cell.
  const SectorRun *run = nullptr;
  // The largest total reached so far by one description in this cell, which is what a later run
  // has to beat.
  int64_t held = 0;
  bool damage = false;
  std::map<std::string, int64_t> uses; // past one unit a cell: what it holds, for its title
};

// The constructor fixes the scale and the grid's size, and draw() then builds the text without
// changing the object. References to the map are kept, so the map has to outlive the picture.
class Picture {
public:
  // Picks the mini sector runs or the sector runs once, for the drawing methods to share. Zero
  // columns become one, since the row arithmetic divides by columns_.
  Picture(const SectorMap &map, const SvgOptions &options)
      : map_(map), mini_(options.mini), runs_(options.mini ? map.mini_runs : map.runs),
        columns_(std::max<size_t>(options.columns, 1)), title_(options.title) {
    for (const SectorRun &run : runs_)
      units_ += run.count;
    // Rounds up, so the cells never exceed the limit. With 10000 units and a limit of 4096,
    // perCell_ is 3 and cells_ is 3334; 64 columns then need 53 rows. A limit of 0 is taken as 1.
    const uint64_t most = std::max<size_t>(options.max_cells, 1);
    perCell_ = units_ <= static_cast<int64_t>(most)
                   ? 1
                   : (units_ + static_cast<int64_t>(most) - 1) / static_cast<int64_t>(most);
    // With no units, cells_ and rows_ are 0 and perCell_ is 1, which yields an empty grid under a
    // normal heading.
    cells_ = (units_ + perCell_ - 1) / perCell_;
    rows_ = (cells_ + static_cast<int64_t>(columns_) - 1) / static_cast<int64_t>(columns_);
  }

  // Grid and legend go into strings of their own because the svg element, written first, needs the
  // height, known once the legend is laid out. The order of output matters too: SVG paints later
  // elements over earlier ones.
  std::string draw() {
    std::string body;
    if (perCell_ == 1)
      drawRuns(body);
    else
      drawGroups(body);
    // Only the grid sets the width: 64 columns give 20 + 768 = 788 pixels. Long headings or legend
    // texts don't widen the picture.
    const int width = 2 * kMargin + static_cast<int>(columns_) * kCell;
    const int gridBottom = kGridTop + static_cast<int>(rows_) * kCell;
    std::string legend;
    const int legendBottom = drawLegend(legend, gridBottom + 16);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
                      std::to_string(width) + "\" height=\"" +
                      std::to_string(legendBottom + kMargin) + "\">\n";
    out += "<title>" + xmlText(heading()) + "</title>\n";
    out += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#f4f4f4\"/>\n";
    out += "<text x=\"" + std::to_string(kMargin) + "\" y=\"24\" font-family=\"sans-serif\" " +
           "font-size=\"14\">" + xmlText(heading()) + "</text>\n";
    // The grid's geometry, for whoever reads the picture back.
    out += "<g id=\"cells\" shape-rendering=\"crispEdges\" data-x=\"" + std::to_string(kMargin) +
           "\" data-y=\"" + std::to_string(kGridTop) + "\" data-cell=\"" + std::to_string(kCell) +
           "\" data-columns=\"" + std::to_string(columns_) + "\" data-cells=\"" +
           std::to_string(cells_) + "\" data-per-cell=\"" + std::to_string(perCell_) + "\">\n";
    out += body + "</g>\n";
    // Faint lines between cells, over them.
    out += "<defs><pattern id=\"grid\" width=\"" + std::to_string(kCell) + "\" height=\"" +
           std::to_string(kCell) + "\" patternUnits=\"userSpaceOnUse\" x=\"" +
           std::to_string(kMargin) + "\" y=\"" + std::to_string(kGridTop) + "\"><path d=\"M " +
           std::to_string(kCell) + " 0 L 0 0 0 " + std::to_string(kCell) +
           "\" fill=\"none\" stroke=\"#000000\" stroke-opacity=\"0.12\" "
           "stroke-width=\"1\"/></pattern></defs>\n";
    // Lays the line pattern over the whole grid. Without pointer-events="none" this rectangle
    // would catch the mouse and the titles of the cells below would not show.
    out += "<rect x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(kGridTop) +
           "\" width=\"" + std::to_string(static_cast<int>(columns_) * kCell) + "\" height=\"" +
           std::to_string(static_cast<int>(rows_) * kCell) +
           "\" fill=\"url(#grid)\" pointer-events=\"none\"/>\n";
    out += legend + "</svg>\n";
    return out;
  }

private:
  // Serves as both the title element and the visible line, for example "a.doc: 128 sectors of 512
  // bytes (the header first), one cell each".
  std::string heading() const {
    std::string text = title_.empty() ? std::string() : title_ + ": ";
    text += std::to_string(units_) + (mini_ ? " mini sectors of " : " sectors of ") +
            std::to_string(mini_ ? map_.mini_sector_size : map_.sector_size) + " bytes";
    if (!mini_)
      text += " (the header first)";
    text += perCell_ == 1 ? ", one cell each"
                          : ", one cell for every " + std::to_string(perCell_) +
                                (mini_ ? " mini sectors" : " sectors");
    return text;
  }

  // The bytes units first .. last span: in the file, or in the mini stream.
  std::string offsets(int64_t first, int64_t last) const {
    // Mini sectors count from the start of the mini stream, so number times size is the position:
    // with 64 bytes each, 2 to 3 is bytes 128 to 255.
    if (mini_)
      return "mini stream bytes " + std::to_string(first * map_.mini_sector_size) + " to " +
             std::to_string((last + 1) * map_.mini_sector_size - 1);
    // The end is where the next sector would start, cut to the file size so that a last sector
    // that is not full is not given bytes the file lacks.
    const int64_t end =
        std::min<int64_t>(map_.offset(last + 1), static_cast<int64_t>(map_.file_size));
    return "bytes " + std::to_string(map_.offset(first)) + " to " + std::to_string(end - 1);
  }

  // Draws cells starting at index cell, counted along the rows. They must fit in that row, as
  // nothing wraps here: drawRuns splits beforehand and drawGroups passes 1. Only the title is
  // escaped; fill and use go in as given. With 64 columns, cell 70 is row 1, column 6, at x 82, y
  // 56.
  std::string rect(int64_t cell, int64_t cells, const std::string &fill, const std::string &use,
                   const std::string &title, bool damage) const {
    const int64_t row = cell / static_cast<int64_t>(columns_);
    const int64_t column = cell % static_cast<int64_t>(columns_);
    const std::string x = std::to_string(kMargin + column * kCell);
    const std::string y = std::to_string(kGridTop + row * kCell);
    std::string out = "<rect x=\"" + x + "\" y=\"" + y + "\" width=\"" +
                      std::to_string(cells * kCell) + "\" height=\"" + std::to_string(kCell) +
                      "\" fill=\"" + fill + "\" data-use=\"" + use + "\"><title>" + xmlText(title) +
                      "</title></rect>\n";
    // Damage outlined inside the cells, their middles left to the fill.
    if (damage)
      out += "<rect x=\"" + std::to_string(kMargin + column * kCell + 1) + "\" y=\"" +
             std::to_string(kGridTop + row * kCell + 1) + "\" width=\"" +
             std::to_string(cells * kCell - 2) + "\" height=\"" + std::to_string(kCell - 2) +
             "\" fill=\"none\" stroke=\"#ff0000\" stroke-width=\"2\"/>\n";
    return out;
  }

  // A cell per unit: each run as one rectangle per row it crosses.
  void drawRuns(std::string &out) const {
    // Runs on from one run to the next, so a cell's place follows from the order of the list and
    // not from run.start.
    int64_t cell = 0;
    for (const SectorRun &run : runs_) {
      // Made once per run, so the pieces on different rows all show the range of the whole run.
      const std::string title =
          span(mini_ ? "mini sector" : "sector", run.start, run.start + run.count - 1) + ", " +
          offsets(run.start, run.start + run.count - 1) + ": " + describe(run);
      for (int64_t left = run.count; left > 0;) {
        // Cells left in the current row. With 64 columns, a run of 100 that starts at cell 60
        // becomes pieces of 4, 64 and 32.
        const int64_t room = static_cast<int64_t>(columns_) - cell % static_cast<int64_t>(columns_);
        const int64_t take = std::min(left, room);
        out += rect(cell, take, colorOf(run), to_string(run.use), title, damaged(run.use));
        cell += take;
        left -= take;
      }
    }
  }

  // A cell per group of perCell_ units, colored as the run that holds most of them.
  void drawGroups(std::string &out) const {
    std::vector<Cell> cells(static_cast<size_t>(cells_));
    // Position over all runs. With perCell_ 3, runs of 2 and 4 units put 2 and 1 into cell 0, then
    // 3 into cell 1.
    int64_t unit = 0;
    for (const SectorRun &run : runs_) {
      for (int64_t left = run.count; left > 0;) {
        Cell &c = cells[static_cast<size_t>(unit / perCell_)];
        const int64_t take = std::min(left, perCell_ - unit % perCell_);
        // The total for this description in the cell, after adding; a new key starts at 0.
        // Separate runs with the same text thus count together.
        const int64_t held = (c.uses[describe(run)] += take);
        // Strictly greater, so on a tie the description that got there first keeps the color.
        if (held > c.held) {
          c.held = held;
          c.run = &run;
        }
        // One damaged unit is enough to outline the cell, even when the fill shows another use.
        c.damage = c.damage || damaged(run.use);
        unit += take;
        left -= take;
      }
    }
    // Numbers in the titles are counted up from the first run's start, which relies on the runs
    // following each other without gaps.
    const int64_t first = runs_.empty() ? 0 : runs_.front().start;
    for (int64_t i = 0; i < cells_; ++i) {
      const Cell &c = cells[static_cast<size_t>(i)];
      const int64_t from = first + i * perCell_;
      // The last cell may hold fewer units: with 7 units from 0 and 3 a cell, it covers 6 to 6,
      // not 6 to 8.
      const int64_t to = std::min(first + (i + 1) * perCell_, first + units_) - 1;
      std::string title =
          span(mini_ ? "mini sector" : "sector", from, to) + ", " + offsets(from, to) + ":";
      for (const auto &[what, count] : c.uses)
        title += " " + what + " (" + std::to_string(count) + ");";
      // Drops the last semicolon. cells_ is rounded up from the units, so each cell got at least
      // one; that keeps uses non-empty here and c.run non-null below.
      title.pop_back();
      out += rect(i, 1, colorOf(*c.run), to_string(c.run->use), title, c.damage);
    }
  }

  // One line per use present, then per stream, each with its color; the bottom.
  int drawLegend(std::string &out, int top) const {
    // Keyed by the enum's value, which removes duplicates and lists the uses in the enum's order.
    std::map<int32_t, std::string> uses;
    std::map<int32_t, std::string> streams; // entry -> owner
    for (const SectorRun &run : runs_) {
      // emplace keeps the first owner seen for an entry; further runs of that stream add nothing.
      if (run.use == sector_use::stream)
        streams.emplace(run.entry, run.owner);
      else
        uses.emplace(static_cast<int32_t>(run.use), to_string(run.use));
    }
    int y = top;
    out += "<g id=\"legend\" font-family=\"sans-serif\" font-size=\"12\">\n";
    // Writes a swatch and its text at y, then moves y down. Both out and y are captured by
    // reference, so y ends as the bottom that drawLegend returns.
    const auto line = [&out, &y](const std::string &fill, const std::string &use,
                                 const std::string &text, bool damage) {
      out += "<rect x=\"" + std::to_string(kMargin) + "\" y=\"" + std::to_string(y) +
             "\" width=\"" + std::to_string(kCell) + "\" height=\"" + std::to_string(kCell) +
             "\" fill=\"" + fill + "\" stroke=\"" + (damage ? "#ff0000" : "#808080") +
             "\" data-legend=\"" + use + "\"/>\n";
      out += "<text x=\"" + std::to_string(kMargin + kCell + 6) + "\" y=\"" +
             std::to_string(y + kCell - 2) + "\">" + xmlText(text) + "</text>\n";
      y += kLegendLine;
    };
    for (const auto &[use, name] : uses)
      line(useColor(static_cast<sector_use>(use)), name, name,
           damaged(static_cast<sector_use>(use)));
    size_t shown = 0;
    for (const auto &[entry, owner] : streams) {
      // True on the stream after the 48th. With 50 streams, 48 get a line and the next reads "...
      // and 2 more streams"; with exactly 48 it is not written.
      if (shown++ == kLegendStreams) {
        line("none", "stream",
             "... and " + std::to_string(streams.size() - kLegendStreams) +
                 " more streams, each a hue of its own",
             false);
        break;
      }
      line(streamColor(entry), "stream", "stream " + owner, false);
    }
    out += "</g>\n";
    return y;
  }

  const SectorMap &map_;
  bool mini_;
  const std::vector<SectorRun> &runs_;
  size_t columns_;
  std::string title_;
  int64_t units_ = 0;
  int64_t perCell_ = 1;
  int64_t cells_ = 0;
  int64_t rows_ = 0;
};

} // namespace

std::string sector_map_svg(const SectorMap &map, const SvgOptions &options) {
  return Picture(map, options).draw();
}

} // namespace lmolefio
