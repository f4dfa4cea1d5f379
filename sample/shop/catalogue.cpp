/*
 * Builds the sample shop's data in memory: the storefront's product records, a page for each
 * product, the current sale event, the signed-in account and its library of downloads.
 * build_catalogue turns the fixed vendor and product tables below into Json through the product
 * and listing helpers. It anchors every timestamp to the start of the hour that holds the caller's
 * now. Download sizes and hashes come from the FileFacts map, keyed by archive file name, which
 * must hold every name sample_files lists. media_of then walks the finished catalogue and collects
 * each picture name under the shop's /media/ path.
 */
#include "catalogue.h"

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace sample {
namespace {

// Seconds in a day and in an hour; every timestamp built here is Unix seconds, offset from the
// current hour by whole multiples of these.
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kHour = 3'600;

// The shared JSON null used wherever a field is absent, so that records keep the key with a null
// value instead of dropping it.
const Json kNull = nullptr;

// ---- the records, keys in the order of the shop's tables ----

struct Vendor {
  // Slug and name must be set; a nullptr in tagline, support_url or support_email becomes a JSON
  // null through text_or_null.
  const char* slug;
  const char* name;
  const char* tagline;
  const char* support_url;
  const char* support_email;
};

// Looked up by slug with a linear scan; every vendor slug used by a product entry in
// build_catalogue must appear here, or vendor() throws while the catalogue is built.
constexpr std::array kVendors = {
    Vendor{"northwind", "Northwind Sim Works", "Bush planes and the places they land",
           "https://support.northwind.example", "help@northwind.example"},
    Vendor{"cirrus-field", "Cirrus Field Studio", "Airfields you can smell the grass of", nullptr,
           "hello@cirrusfield.example"},
    Vendor{"quiet-hangar", "Quiet Hangar", "Small tools for long flights", "https://quiethangar.example/help", nullptr},
    Vendor{"paper-wing", "Paper Wing Liveries", nullptr, nullptr, nullptr},
    Vendor{"lumen-field", "Lumen Field Works", "Lights for the last mile", nullptr, nullptr},
    Vendor{"meridian-wx", "Meridian Weather", "Skies with a forecast", "https://meridianwx.example/support", nullptr},
    Vendor{"skyline-audio", "Skyline Audio", "Recorded on the ramp", nullptr, "support@skylineaudio.example"},
    Vendor{"tarnel", "Tarnel Systems", "Live weather for every simulator", "https://tarnelwx.example/help", nullptr},
    Vendor{"vector-aero", "Vector Aero", nullptr, nullptr, nullptr},
    Vendor{"canyon-works", "Canyon Works", "Missions with a story", nullptr, nullptr},
    Vendor{"old-tower", "Old Tower Scenery", "Classic airports, kept flying", nullptr, nullptr},
};

// Returns the table row whose slug matches. A slug missing from kVendors is an error in the tables
// themselves, so it throws logic_error and build_catalogue does not return.
const Vendor& vendor(std::string_view slug) {
  for (const auto& v : kVendors) {
    if (slug == v.slug) return v;
  }
  throw std::logic_error("no such sample vendor");
}

// Maps a null pointer to JSON null and any other text to a JSON string, so optional fields keep
// their key; an empty string stays "" and does not become null.
Json text_or_null(const char* text) {
  return text == nullptr ? kNull : Json(text);
}

// The vendor block of a product page: logo is always null here, and the optional fields follow the
// table's nullptrs.
Json listing_vendor(const Vendor& v) {
  return Json{{"slug", v.slug},
              {"name", v.name},
              {"tagline", text_or_null(v.tagline)},
              {"logo", kNull},
              {"support_url", text_or_null(v.support_url)},
              {"support_email", text_or_null(v.support_email)}};
}

// compare_at is the price before the sale in US cents; ends_at is the Unix second at which the
// sale ends.
struct Sale {
  std::int64_t compare_at;
  std::int64_t ends_at;
  std::optional<std::string> event;  // the sale event's slug, when the sale belongs to it
};

// price is in US cents and vendor is a slug into kVendors. A nullptr version gives a null version
// in the record; an empty mac_download gives null rather than false.
struct ProductSpec {
  const char* slug;
  const char* title;
  const char* vendor;
  const char* kind;
  std::vector<std::string> sims;
  std::int64_t price;
  const char* summary;
  const char* protection;
  const char* version;
  std::optional<bool> mac_download;
};

// The vendor's name and slug come from the vendor table, not from the spec, so a product always
// shows the table's name. With no sale, all three sale fields are null; sale_event is filled only
// when the sale carries an event slug.
Json product(const ProductSpec& p, const std::optional<Sale>& sale, Json cover) {
  const Vendor& v = vendor(p.vendor);
  Json j{{"slug", p.slug},
         {"title", p.title},
         {"vendor", v.name},
         {"vendor_slug", v.slug},
         {"kind", p.kind},
         {"sims", p.sims},
         {"price_usd_cents", p.price},
         {"summary", p.summary},
         {"cover", std::move(cover)},
         {"protection", p.protection},
         {"version", text_or_null(p.version)},
         {"compare_at_usd_cents", sale ? Json(sale->compare_at) : kNull},
         {"sale_ends_at", sale ? Json(sale->ends_at) : kNull},
         {"sale_event", sale && sale->event ? Json(*sale->event) : kNull},
         {"mac_download", p.mac_download ? Json(*p.mac_download) : kNull}};
  return j;
}

// src, thumb and clip are taken as Json so that any of them may be null; for example, the Otter's
// video item has only a thumb.
Json media(const char* id, const char* kind, Json src, Json thumb, Json clip, const char* alt) {
  return Json{
      {"id", id},  {"kind", kind}, {"src", std::move(src)}, {"thumb", std::move(thumb)}, {"clip", std::move(clip)},
      {"alt", alt}};
}

// One labelled row of a page's requirements table.
Json spec(const char* label, const char* value) {
  return Json{{"label", label}, {"value", value}};
}

// A per-simulator line on a product page; a nullptr note is written as null, and the sim line
// still appears.
Json sim_note(const char* sim, const char* note) {
  return Json{{"sim", sim}, {"note", text_or_null(note)}};
}

// The title and the vendor's reply may be nullptr and become null; the body and reply are written
// under Markdown keys.
Json review(const char* id, std::int64_t rating, const char* title, const char* body, std::int64_t created_at,
            const char* reviewer, bool verified, bool free_copy, const char* reply) {
  return Json{{"id", id},
              {"rating", rating},
              {"title", text_or_null(title)},
              {"body_md", body},
              {"created_at", created_at},
              {"reviewer", reviewer},
              {"verified", verified},
              {"free_copy", free_copy},
              {"vendor_reply_md", text_or_null(reply)}};
}

// The defaults describe a bare page: no subtitle, a null hero, no sale, a zero rating, "download"
// delivery and empty arrays. listing treats zero in version_released_at or released_at as unknown
// and writes null, while updated_at and total_bytes are written as they are, zero included.
struct ListingSpec {
  const char* subtitle = nullptr;
  Json hero = kNull;
  std::string description;
  std::optional<Sale> sale;
  double rating_avg = 0;
  std::int64_t rating_count = 0;
  const char* delivery = "download";
  std::optional<std::vector<std::string>> requires_sims;
  Json sims = Json::array();
  Json media = Json::array();
  Json specs = Json::array();
  const char* changelog = nullptr;  // with the product's version, the current release
  std::int64_t version_released_at = 0;
  std::uint64_t total_bytes = 0;
  std::int64_t released_at = 0;
  std::int64_t updated_at = 0;
  Json reviews = Json::array();
};

// Composes a product page from an already built product record and its page spec. The page embeds
// the whole record, and its vendor block is looked up again through the record's vendor_slug.
Json listing(const Json& product_record, const ListingSpec& l) {
  Json version = kNull;
  // A product whose record has no string version gets a null version block instead of one with
  // empty fields.
  if (product_record["version"].is_string()) {
    // Once the block exists, a missing changelog becomes an empty string rather than null.
    version = Json{{"version", product_record["version"]},
                   {"changelog_md", l.changelog == nullptr ? "" : l.changelog},
                   {"released_at", l.version_released_at == 0 ? kNull : Json(l.version_released_at)}};
  }
  // The page's own sale fields come only from l.sale, not from the product record. A page built
  // without sale_of shows no price cut, even when its product carries one.
  return Json{{"product", product_record},
              {"subtitle", text_or_null(l.subtitle)},
              {"description_md", l.description},
              {"hero", l.hero},
              {"compare_at_usd_cents", l.sale ? Json(l.sale->compare_at) : kNull},
              {"sale_ends_at", l.sale ? Json(l.sale->ends_at) : kNull},
              {"rating_avg", l.rating_avg},
              {"rating_count", l.rating_count},
              {"delivery", l.delivery},
              {"requires_sims", l.requires_sims ? Json(*l.requires_sims) : kNull},
              {"sims", l.sims},
              {"media", l.media},
              {"specs", l.specs},
              {"version", version},
              {"total_bytes", l.total_bytes},
              {"released_at", l.released_at == 0 ? kNull : Json(l.released_at)},
              {"updated_at", l.updated_at},
              {"vendor", listing_vendor(vendor(product_record["vendor_slug"].get<std::string>()))},
              {"reviews", l.reviews}};
}

// ---- the texts of the product pages ----

constexpr const char* kOtterDescription =
    R"md(The Otter STOL Explorer is a rugged utility aircraft for **short strips**, float bases and the places between them. It was modelled from *three seasons* of flight data and a hangar full of manuals.

## Built for short fields
- Slats, flaps and a wing that keeps flying at 45 knots
- Tundra tyres, floats and skis, swapped from the menu
- A takeoff calculator on the panel that gives the ground roll for the strip you are on

## Systems that behave
1. Start the turbine in the real order: battery, fuel pump, ignition, starter
2. Watch the ITT as it lights, and _never_ past the red line
3) Set the condition lever to high idle

> The most honest bush plane I have flown in a simulator.
> It forgives nothing and teaches everything.

## For tinkerers
The panel reads a plain text file, so you can set your own defaults:

```
[otter]
tyres = tundra
fuel_kg = 420
```

![The panel at night]({shop}/media/otter-panel-night.svg)

Its datarefs live under `otter/systems/`. Read the [full manual on the shop](/p/otter-stol), pick up the [bush livery pack](/p/otter-bush-liveries), or ask on the [community forum](https://forums.example.org/otter).

---

## Small print
This part of the page was copied from an older listing and holds things that must never do anything: a [script address](javascript:alert('otter')), raw markup <script>alert('otter')</script> <img src=x onerror="alert('otter')"> and <b>bold by tag</b>, and a picture from another host: ![tracking pixel](https://tracker.example.net/pixel.png). Questions go to [the hangar](mailto:hangar@northwind.example).

Its old mirror, written out as plain text: https://files.example.net/northwind/otter/0f4c2a9e7d1b3c5e8a6f0d2b4c6e8a1f3d5b7c9e0a2c4e6f8b1d3f5a7c9e1b3d5f7a9c. And a row of marks somebody left behind: ******************************************************************************************************************************************************************
)md";

// The notes of the current release; listing pairs them with the product's version in the page's
// version block.
constexpr const char* kOtterChangelog = R"md(- The floats sit lower in the water at full load
- **New:** a takeoff calculator on the panel
- Fixed: the beta range no longer sticks below 40 knots
- Manual: a chapter on ski landings
)md";

// Page descriptions and changelogs are Markdown, held as raw strings exactly as the shop stores
// them.
constexpr const char* kAlpineDescription =
    R"md(A grass strip at 1,350 metres between two ridges, with a hangar, a fuel shed and a windsock that tells the truth.

## The strip
- 520 metres of grass, one way in and one way out
- Hand-placed trees along the approach, so you see the valley narrow

## The valley
The mesh package lifts the ridges to their real height. Put *Alpine Strip LSZX Mesh* below the airport in your scenery order.
)md";

constexpr const char* kHarbourDescription = R"md(## Photo scenery of the bay
Harbour City Approach covers the bay at 30 centimetres a pixel: piers, ferries frozen mid-crossing and the long final over the water. It is a large download, so your library shows its progress as it comes in.
)md";

constexpr const char* kNotesDescription =
    R"md(A notepad on a key. Press it, write the clearance, press it again. Notes stay with the flight and the **ATIS** page copies itself in.
)md";

}  // namespace

// Each entry pairs a product slug with its archive file name. That name is the key into the
// FileFacts map that build_catalogue receives, and the order here is the order of those items in
// the library. The static is built once, on the first call.
const std::vector<SampleFile>& sample_files() {
  static const std::vector<SampleFile> files = {
      {"otter-stol", "otter-stol-2.3.1.zip", false, false},
      {"alpine-strip-lszx", "alpine-strip-lszx-1.4.0.zip", false, false},
      {"harbour-city-approach", "harbour-city-approach-3.0.2.zip", false, true},
      {"flightdeck-notes", "flightdeck-notes-1.2.0.zip", false, false},
      {"otter-bush-liveries", "otter-bush-liveries-1.0.0.zip", false, false},
      {"runway-lights-hd", "runway-lights-hd-2.0.0.zip", true, false},
  };
  // A reference to a function-local static, so callers may keep it for the rest of the program.
  return files;
}

// now is in Unix seconds. base_url is joined with "/media/" and "/downloads/" as it stands, so a
// trailing slash would double the slash in every link. The function throws when files lacks an
// archive that sample_files names.
Catalogue build_catalogue(std::int64_t now, const std::string& base_url,
                          const std::map<std::string, FileFacts>& files) {
  Catalogue c;
  // The sale started three days ago and runs eleven more, on the hour.
  const std::int64_t hour = now - now % kHour;
  const std::int64_t event_start = hour - 3 * kDay;
  const std::int64_t event_end = hour + 11 * kDay;
  const std::string event_slug = "harvest-moon";
  // Pictures and clips lie on the shop itself, as the real shop's do (made by make_media.py).
  const auto media_at = [&](const std::string& name) { return Json(base_url + "/media/" + name); };
  // The sale event, whose window is derived from hour above; in_event sales end with it and carry
  // its slug.
  c.event = Json{{"slug", event_slug},
                 {"name", "Harvest Moon"},
                 {"sale_name", "Harvest Moon Sale"},
                 {"tagline", "Up to 30% off aircraft, scenery and sound while the moon is up."},
                 {"starts_at", event_start},
                 {"ends_at", event_end},
                 {"theme", "spooky"},
                 {"banner_wide", media_at("harvest-moon-wide.svg")},
                 {"banner_tall", kNull}};
  // A sale that belongs to the event: it ends when the event ends and names the event, so the
  // product record's sale_event is filled.
  const auto in_event = [&](std::int64_t compare_at) { return Sale{compare_at, event_end, event_slug}; };
  // A sale that is not part of the event; it ends two days after the current hour, so its
  // sale_event stays null.
  const Sale tower_sale{1499, hour + 2 * kDay, std::nullopt};

  // The sim list of the products that run on X-Plane 12 alone, shared by several entries.
  const std::vector<std::string> xp12{"xp12"};
  // Pairs a product with its optional sale; sale_of reads the sale back from here by slug.
  struct Entry {
    ProductSpec spec;
    std::optional<Sale> sale;
  };
  // The order here is the storefront order of c.products. The canyon product's nullptr version is
  // what leaves it with a null version.
  const std::vector<Entry> entries = {
      {{"otter-stol",
        "Otter STOL Explorer",
        "northwind",
        "aircraft",
        {"xp12", "msfs2020", "msfs2024"},
        4499,
        "A rugged utility aircraft for short strips and float bases, with a panel that tells you the ground roll.",
        "none",
        "2.3.1",
        std::nullopt},
       in_event(5999)},
      {{"alpine-strip-lszx",
        "Alpine Strip LSZX",
        "cirrus-field",
        "scenery",
        {"xp12", "msfs2024"},
        1999,
        "A grass strip between two ridges, with its valley lifted to the real height.",
        "none",
        "1.4.0",
        std::nullopt},
       std::nullopt},
      {{"harbour-city-approach", "Harbour City Approach", "cirrus-field", "scenery", xp12, 2999,
        "Photo scenery of the bay at 30 centimetres a pixel, and the long final over the water.", "none", "3.0.2",
        std::nullopt},
       in_event(3999)},
      {{"flightdeck-notes", "Flightdeck Notes", "quiet-hangar", "plugin", xp12, 1499,
        "A notepad on a key: clearances, ATIS and fuel, kept with the flight.", "none", "1.2.0", std::nullopt},
       std::nullopt},
      {{"otter-bush-liveries", "Otter Bush Liveries", "paper-wing", "livery", xp12, 0,
        "Two liveries for the Otter STOL Explorer: Yukon Red and Coastal Patrol.", "none", "1.0.0", std::nullopt},
       Sale{499, hour + 30 * kDay, std::nullopt}},
      {{"runway-lights-hd", "Runway Lights HD", "lumen-field", "scenery", xp12, 1299,
        "Approach strobes, edge lights and PAPIs that read right from ten miles out.", "none", "2.0.0", std::nullopt},
       std::nullopt},
      {{"stratus-clouds",
        "Stratus Cloud Textures",
        "meridian-wx",
        "weather",
        {"xp12", "msfs2024"},
        2000,
        "Layered cloud textures for grey days, with a base you can see from below.",
        "none",
        "1.1.0",
        std::nullopt},
       in_event(2500)},
      {{"cabin-ambience",
        "Cabin Ambience",
        "skyline-audio",
        "sound",
        {"xp12", "msfs2020", "msfs2024"},
        1299,
        "Recorded cabins: the hum, the chimes, the galley and the door.",
        "none",
        "4.0.0",
        std::nullopt},
       in_event(1999)},
      {{"tarnelwx",
        "TarnelWx Live Weather",
        "tarnel",
        "weather",
        {"msfs2020", "msfs2024", "xp12"},
        2499,
        "Live weather injected into the simulator, updated every few minutes.",
        "key",
        "5.2.0",
        false},
       std::nullopt},
      {{"fuel-planner-pro",
        "Fuel Planner Pro",
        "quiet-hangar",
        "utility",
        {"xp12", "msfs2024"},
        899,
        "Plans the fuel for the flight you are about to make, reserves and all.",
        "key",
        "3.1.0",
        std::nullopt},
       std::nullopt},
      {{"vector-t7-trainer",
        "Vector T-7 Trainer",
        "vector-aero",
        "aircraft",
        {"msfs2020", "msfs2024"},
        3999,
        "A two-seat jet trainer with a glass cockpit and an instructor's seat.",
        "none",
        "1.0.4",
        std::nullopt},
       std::nullopt},
      {{"canyon-run-missions",
        "Canyon Run Missions",
        "canyon-works",
        "mission",
        {"dcs"},
        1599,
        "Twelve low-level missions through the canyons, flown against the clock.",
        "none",
        nullptr,
        std::nullopt},
       std::nullopt},
      {{"tower-pack-classic",
        "Tower Pack Classic",
        "old-tower",
        "scenery",
        {"p3d", "fsx"},
        999,
        "Thirty control towers of the classic era, placed at their airports.",
        "none",
        "1.8.0",
        std::nullopt},
       tower_sale},
  };
  // Two products have no cover, so that the store also shows its labelled stand-in photographs.
  const auto cover_of = [&](const std::string& slug) {
    // These two slugs get a null cover; every other product gets cover-<slug>.svg on the shop.
    return slug == "canyon-run-missions" || slug == "fuel-planner-pro" ? kNull : media_at("cover-" + slug + ".svg");
  };
  // Keeps a copy of each product record by slug, so that pages and library items embed the same
  // record. operator[] on an unknown slug would insert a null, while item below uses at() and
  // throws.
  std::map<std::string, Json> by_slug;
  for (const auto& e : entries) {
    // back() is copied right after push_back, so by_slug holds no reference into the vector that a
    // later push_back could move.
    c.products.push_back(product(e.spec, e.sale, cover_of(e.spec.slug)));
    by_slug[e.spec.slug] = c.products.back();
  }

  // ---- product pages ----
  const auto size_of = [&](const std::string& slug) -> std::uint64_t {
    // Finds the slug's archive name, then that archive's facts. The result is zero when the
    // product has no archive or the facts lack it; pages that never call this keep total_bytes at
    // zero.
    for (const auto& f : sample_files()) {
      if (f.slug == slug) {
        const auto it = files.find(f.file);
        return it == files.end() ? 0 : it->second.size;
      }
    }
    return 0;
  };
  // An empty optional that the lambda below can return, so both of its returns have the same type.
  const std::optional<Sale> none;
  // Returns a copy of the entry's sale, or none for a slug with no sale or an unknown slug.
  const auto sale_of = [&](const std::string& slug) {
    for (const auto& e : entries) {
      if (slug == e.spec.slug) return e.sale;
    }
    return none;
  };

  // The fullest page: a subtitle, a rating, sim notes, a mixed gallery, specs, a changelog,
  // reviews and both release dates.
  ListingSpec otter;
  otter.subtitle = "Short-field utility aircraft for X-Plane 12 and MSFS";
  otter.description = kOtterDescription;
  // The description's own picture, on the shop.
  for (auto at = otter.description.find("{shop}"); at != std::string::npos; at = otter.description.find("{shop}")) {
    otter.description.replace(at, std::string_view("{shop}").size(), base_url);
  }
  // The hero is the same picture as the product's cover.
  otter.hero = by_slug["otter-stol"]["cover"];
  otter.sale = sale_of("otter-stol");
  otter.rating_avg = 4.6;
  otter.rating_count = 128;
  otter.sims = Json::array({sim_note("xp12", "Native X-Plane 12.1 flight model"), sim_note("msfs2020", nullptr),
                            sim_note("msfs2024", "Works with the 2024 float physics")});
  // The gallery mixes screenshots, a clip with its webm, and a video item that has neither src nor
  // clip.
  otter.media = Json::array({
      media("otter-1", "screenshot", media_at("otter-1.svg"), media_at("otter-1-thumb.svg"), kNull,
            "The Otter on a gravel bar at dusk"),
      media("otter-clip", "clip", media_at("otter-takeoff.svg"), media_at("otter-takeoff-thumb.svg"),
            media_at("otter-takeoff.webm"), "A short takeoff from the gravel bar"),
      media("otter-2", "screenshot", media_at("otter-2.svg"), media_at("otter-2-thumb.svg"), kNull,
            "The panel with the takeoff calculator"),
      media("otter-video", "video", kNull, media_at("otter-walkaround-thumb.svg"), kNull,
            "A walkaround with the designer"),
      media("otter-3", "screenshot", media_at("otter-3.svg"), media_at("otter-3-thumb.svg"), kNull,
            "On floats at the harbour"),
  });
  otter.specs = Json::array({spec("Simulator", "X-Plane 12.1 or later; MSFS 2020 or 2024"),
                             spec("Operating system", "macOS 12 or later, Windows 10 or later, Linux"),
                             spec("Memory", "16 GB"), spec("Video memory", "6 GB"), spec("Disk space", "1.2 GB")});
  otter.changelog = kOtterChangelog;
  // The current version came out twelve days before the current hour, the same moment as
  // updated_at below.
  otter.version_released_at = hour - 12 * kDay;
  // Taken from the archive's facts, so the page shows the real size of the file the library
  // offers.
  otter.total_bytes = size_of("otter-stol");
  otter.released_at = hour - 400 * kDay;
  otter.updated_at = hour - 12 * kDay;
  otter.reviews = Json::array({
      review("r-otter-1", 5, "Lands anywhere",
             "Took it into a **180 metre** strip on the first try. The calculator was right to the metre.",
             hour - 9 * kDay, "Mika T.", true, false, nullptr),
      review("r-otter-2", 4, nullptr, "Great aircraft, but the manual could be *longer*.", hour - 20 * kDay, "Jo Ramos",
             true, false, "Thanks, Jo! The ski chapter is in 2.3.1, and more is on its way."),
      review("r-otter-3", 5, "A gift, and a good one",
             "Northwind sent me a copy for my stream. It flies like the real one I used to fly.", hour - 31 * kDay,
             "Streamer Sam", false, true, nullptr),
      review("r-otter-4", 3, "Heavy on frames",
             "Lovely model; my old laptop struggles. Tips are [on my blog](https://blog.example.net/otter) and "
             "[here](javascript:alert(1)).",
             hour - 44 * kDay, "K. Olsen", true, false, nullptr),
  });
  // Built from by_slug's copy, so the page's embedded product matches the storefront record, sale
  // fields included.
  c.listings["otter-stol"] = listing(by_slug["otter-stol"], otter);

  ListingSpec alpine;
  alpine.subtitle = "A grass strip at 1,350 metres";
  alpine.description = kAlpineDescription;
  alpine.rating_avg = 4.0;  // written back as 4.0
  alpine.rating_count = 17;
  // Both sim notes are nullptr and so are written as null.
  alpine.sims = Json::array({sim_note("xp12", nullptr), sim_note("msfs2024", nullptr)});
  alpine.media = Json::array({media("alpine-1", "screenshot", media_at("alpine-1.svg"), media_at("alpine-1-thumb.svg"),
                                    kNull, "The strip from the south ridge"),
                              media("alpine-2", "screenshot", media_at("alpine-2.svg"), media_at("alpine-2-thumb.svg"),
                                    kNull, "The hangar and the fuel shed")});
  alpine.specs = Json::array({spec("Simulator", "X-Plane 12 or MSFS 2024"), spec("Disk space", "180 MB")});
  alpine.changelog = "- The mesh package now lifts the northern ridge too\n";
  alpine.version_released_at = hour - 40 * kDay;
  alpine.total_bytes = size_of("alpine-strip-lszx");
  alpine.released_at = hour - 300 * kDay;
  alpine.updated_at = hour - 40 * kDay;
  alpine.reviews = Json::array({review("r-alpine-1", 4, "Smell the grass", "The valley narrows just as it should.",
                                       hour - 15 * kDay, "Ana P.", true, false, nullptr)});
  c.listings["alpine-strip-lszx"] = listing(by_slug["alpine-strip-lszx"], alpine);

  // No subtitle, rating, sims or release dates: those keys come out as null, zero or empty arrays.
  ListingSpec harbour;
  harbour.description = kHarbourDescription;
  harbour.sale = sale_of("harbour-city-approach");
  harbour.media = Json::array({media("harbour-1", "screenshot", media_at("harbour-1.svg"),
                                     media_at("harbour-1-thumb.svg"), kNull, "Short final over the water")});
  harbour.specs = Json::array({spec("Disk space", "40 MB")});
  harbour.total_bytes = size_of("harbour-city-approach");
  harbour.updated_at = hour - 5 * kDay;
  c.listings["harbour-city-approach"] = listing(by_slug["harbour-city-approach"], harbour);

  // No sale and no specs; the hero is set directly, since this product has no gallery.
  ListingSpec notes;
  notes.description = kNotesDescription;
  // No gallery: the page shows its hero.
  notes.hero = media_at("hero-flightdeck-notes.svg");
  notes.total_bytes = size_of("flightdeck-notes");
  notes.updated_at = hour - 60 * kDay;
  notes.rating_avg = 4.8;
  notes.rating_count = 5;
  c.listings["flightdeck-notes"] = listing(by_slug["flightdeck-notes"], notes);

  ListingSpec liveries;
  liveries.description = "Two liveries for the [Otter STOL Explorer](/p/otter-stol).";
  liveries.sale = sale_of("otter-bush-liveries");
  // The only page that sets requires_sims; every other page writes null there.
  liveries.requires_sims = std::vector<std::string>{"xp12"};
  liveries.total_bytes = size_of("otter-bush-liveries");
  liveries.updated_at = hour - 100 * kDay;
  c.listings["otter-bush-liveries"] = listing(by_slug["otter-bush-liveries"], liveries);

  ListingSpec cabin;
  cabin.subtitle = "Recorded cabins for every airliner you fly";
  cabin.description = "Every sound was recorded on the ramp and in the cabin of a working airliner.";
  cabin.sale = sale_of("cabin-ambience");
  // A delivery other than the default "download"; no size_of call, so total_bytes stays zero.
  cabin.delivery = "pool";
  cabin.sims = Json::array(
      {sim_note("xp12", "Uses the FMOD sound engine"), sim_note("msfs2020", nullptr), sim_note("msfs2024", nullptr)});
  // A gallery of one: no arrows, count or thumbnails.
  cabin.media = Json::array({media("cabin-1", "screenshot", media_at("cabin-1.svg"), media_at("cabin-1-thumb.svg"),
                                   kNull, "The galley of a working airliner")});
  cabin.specs = Json::array({spec("Operating system", "Windows 10 or later"), spec("Disk space", "700 MB")});
  cabin.updated_at = hour - 8 * kDay;
  c.listings["cabin-ambience"] = listing(by_slug["cabin-ambience"], cabin);

  ListingSpec tarnel;
  tarnel.subtitle = "Live weather for every simulator";
  tarnel.description = "TarnelWx runs beside the simulator and feeds it the weather outside.";
  tarnel.specs = Json::array({spec("Operating system", "Windows 10 or later"), spec("Network", "Always online")});
  // Delivered through "api" with no archive, so total_bytes stays zero and there is no gallery.
  tarnel.delivery = "api";
  tarnel.updated_at = hour - 3 * kDay;
  c.listings["tarnelwx"] = listing(by_slug["tarnelwx"], tarnel);

  ListingSpec fuel;
  // Everything except delivery and updated_at is left at its default.
  fuel.delivery = "api";
  fuel.updated_at = hour - 70 * kDay;
  c.listings["fuel-planner-pro"] = listing(by_slug["fuel-planner-pro"], fuel);

  // Plain pages whose description is the product's summary, with the sale and size looked up the
  // same way as for the full pages.
  for (const char* slug : {"runway-lights-hd", "stratus-clouds", "vector-t7-trainer", "tower-pack-classic"}) {
    ListingSpec plain;
    // get<std::string> throws if the record lacks a string summary; every entry above sets one.
    plain.description = by_slug[slug]["summary"].get<std::string>();
    plain.sale = sale_of(slug);
    plain.total_bytes = size_of(slug);
    plain.updated_at = hour - 30 * kDay;
    c.listings[slug] = listing(by_slug[slug], plain);
  }
  // The least a product page may hold: its product and its vendor's slug and name.
  c.listings["canyon-run-missions"] = Json{{"product", by_slug["canyon-run-missions"]},
                                           {"vendor", Json{{"slug", "canyon-works"}, {"name", "Canyon Works"}}}};

  // ---- the account and its library ----
  c.account = Json{{"email", "ada.lindqvist@example.com"},
                   {"name", "Ada Lindqvist"},
                   // On the shop's own address, so that the Manager keeps it.
                   {"avatar", base_url + "/media/avatar.svg"}};

  // Starts 200 days back, and each item adds nine days before using the value. The eight items are
  // therefore dated from hour − 191 days to hour − 128 days, with entitlements ent-1001 to
  // ent-1008.
  std::int64_t purchased = hour - 200 * kDay;
  int entitlement = 1000;
  // by_slug.at throws for a slug with no product entry, rather than inserting a null record.
  const auto item = [&](const std::string& slug, Json install, Json download) {
    purchased += 9 * kDay;
    return Json{{"product", by_slug.at(slug)},
                {"entitlement_id", "ent-" + std::to_string(++entitlement)},
                {"purchased_at", purchased},
                {"install", std::move(install)},
                {"download", std::move(download)}};
  };
  // One library item per archive, in sample_files order, each pointing at /downloads/ on the shop
  // with the archive's hash and size.
  for (const auto& f : sample_files()) {
    const auto facts = files.find(f.file);
    // The facts must cover every archive; otherwise the whole build fails instead of offering a
    // download with no hash.
    if (facts == files.end()) throw std::runtime_error("the sample data lacks " + f.file);
    // Archive downloads carry a null install block, and their app and quiet_args are null.
    c.library.push_back(item(f.slug, kNull,
                             Json{{"url", base_url + "/downloads/" + f.file},
                                  {"sha256", facts->second.sha256},
                                  {"size", facts->second.size},
                                  {"kind", "zip"},
                                  {"app", kNull},
                                  {"quiet_args", kNull}}));
  }
  // Only a Windows setup program: the Manager on this computer has nothing it can install.
  c.library.push_back(item("cabin-ambience", kNull,
                           Json{{"url", base_url + "/downloads/cabin-ambience-4.0.0-setup.exe"},
                                {"sha256", "5f1d0c7e4a9b3c2d8e6f7a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d"},
                                {"size", 734003200},
                                {"kind", "installer"},
                                {"app", "CabinAmbience"},
                                {"quiet_args", "/S"}}));
  // A vendor program delivered through its maker's release feed.
  c.library.push_back(
      item("tarnelwx",
           Json{{"kind", "feed"},
                {"manifest", std::string("https://") + SAMPLE_FEED_HOST + "/tarnelwx/release/latest.json"},
                {"app", "TarnelWx"},
                {"name", "TarnelWx Live Weather"}},
           kNull));
  // Returned whole; media_of can then be run on the result.
  return c;
}

// For each place where base_url + "/media/" appears, takes the run of lowercase letters, digits,
// '-' and '.' that follows. The run stops at any other character, such as ')' or '"'; for example,
// ".../media/otter-1.svg)" gives "otter-1.svg". The next search starts one character after the
// last match. An empty run adds nothing, and repeats are kept.
std::vector<std::string> media_names(const std::string& text, const std::string& base_url) {
  const std::string prefix = base_url + "/media/";
  std::vector<std::string> names;
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const auto start = at + prefix.size();
    auto end = start;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') ||
                                 text[end] == '-' || text[end] == '.')) {
      ++end;
    }
    if (end > start) names.push_back(text.substr(start, end - start));
  }
  return names;
}

// Walks only the event, the product records and the pages; the account and library are not walked.
std::vector<std::string> media_of(const Catalogue& catalogue, const std::string& base_url) {
  std::set<std::string> found;
  // Held in a std::function so that the lambda can call itself on nested values.
  const std::function<void(const Json&)> walk = [&](const Json& value) {
    if (value.is_string()) {
      for (auto& name : media_names(value.get_ref<const std::string&>(), base_url)) found.insert(std::move(name));
    } else if (value.is_structured()) {
      // Iterating a JSON object yields its values, so arrays and objects are both searched all the
      // way down.
      for (const auto& item : value) walk(item);
    }
  };
  walk(catalogue.event);
  for (const auto& product : catalogue.products) walk(product);
  for (const auto& [slug, listing] : catalogue.listings) walk(listing);
  // The set removes repeated names and keeps them sorted, so each picture is listed once.
  return {found.begin(), found.end()};
}

}  // namespace sample
