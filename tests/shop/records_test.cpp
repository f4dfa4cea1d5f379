// Reading and writing the catalogue, product-page and search records.
#include <gtest/gtest.h>

#include <string>

#include "shop/records.h"
#include "shop/views.h"

namespace manager::shop {
namespace {

using json::Json;

// The array form gives the fields by position, in the order the written object shows: slug, title,
// vendor, vendor_slug, kind, sims, price, summary, cover, protection, version, compare_at,
// sale_ends_at, sale_event, mac_download.
const char* kProduct15 =
    R"(["a320","A320","Vendor","vendor","aircraft",["xp12"],2999,"Sum","c.png","drm","1.2",3999,1700000000,"spring",false])";
// Eleven fields, ending at version, with cover given as null; the four after version are then left
// absent.
const char* kProduct11 = R"(["a320","A320","Vendor","vendor","aircraft",["xp12"],2999,"Sum",null,"drm","1.2"])";
// Ten fields: stopping before version, which the test shows is refused.
const char* kProduct10 = R"(["a320","A320","Vendor","vendor","aircraft",["xp12"],2999,"Sum",null,"drm"])";
// The object form leaves out cover and version and carries an unknown key, extra.
const char* kProductObject =
    R"({"slug":"a320","title":"A320","vendor":"Vendor","vendor_slug":"vendor","kind":"aircraft","sims":["xp12"],
        "price_usd_cents":2999,"summary":"Sum","protection":"drm","extra":{"x":[1,2]}})";

TEST(Records, AProductIsReadFromAnObjectOrAnArrayOfItsFields) {
  auto full = json::read_text<Product>(kProduct15);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(
      json::compact(json::to_json(*full)),
      R"({"slug":"a320","title":"A320","vendor":"Vendor","vendor_slug":"vendor","kind":"aircraft","sims":["xp12"],)"
      R"("price_usd_cents":2999,"summary":"Sum","cover":"c.png","protection":"drm","version":"1.2",)"
      R"("compare_at_usd_cents":3999,"sale_ends_at":1700000000,"sale_event":"spring","mac_download":false})");

  auto short_form = json::read_text<Product>(kProduct11);
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->version, "1.2");
  EXPECT_FALSE(short_form->compare_at_usd_cents);
  EXPECT_FALSE(short_form->sale_ends_at);
  EXPECT_FALSE(short_form->sale_event);
  EXPECT_FALSE(short_form->mac_download);

  // Ten positions are too few and sixteen too many; the array must hold between eleven and
  // fifteen.
  EXPECT_FALSE(json::read_text<Product>(kProduct10));
  EXPECT_FALSE(json::read_text<Product>(R"(["a","b","c","d","e",[],1,"s",null,"p","v",null,null,null,null,"extra"])"));

  auto object = json::read_text<Product>(kProductObject);
  ASSERT_TRUE(object) << object.error();
  const std::string written = json::compact(json::to_json(*object));
  // Unknown keys are read past and never written back.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  // Absent optional fields are written as explicit nulls, in the fixed field order.
  EXPECT_NE(written.find(R"("cover":null,"protection":"drm","version":null,"compare_at_usd_cents":null)"),
            std::string::npos)
      << written;
}

TEST(Records, OneBadValueFailsTheWholeCatalogue) {
  const std::string good = std::string(R"({"products":[)") + kProductObject + "]}";
  ASSERT_TRUE(json::read_text<CatalogAnswer>(good));
  // In order: summary missing, a fractional price, a number inside sims, and no products key at
  // all.
  const char* bad[] = {
      R"({"products":[{"slug":"a","title":"A","vendor":"V","vendor_slug":"v","kind":"k","sims":[],"price_usd_cents":1,"protection":"p"}]})",
      R"({"products":[{"slug":"a","title":"A","vendor":"V","vendor_slug":"v","kind":"k","sims":[],"price_usd_cents":1.5,"summary":"s","protection":"p"}]})",
      R"({"products":[{"slug":"a","title":"A","vendor":"V","vendor_slug":"v","kind":"k","sims":[1],"price_usd_cents":1,"summary":"s","protection":"p"}]})",
      R"({"event":null})",
  };
  // One bad product, or a missing products list, fails the whole answer, not just that entry.
  for (const char* text : bad) EXPECT_FALSE(json::read_text<CatalogAnswer>(text)) << text;
}

TEST(Records, TheCatalogueViewAddsSourceAndTime) {
  // The catalogue answer is also read as a two-element array of the products, then the event, with
  // the event's unknown key ignored.
  const std::string text = std::string("[[") + kProduct11 +
                           R"(],{"slug":"spring","name":"Spring","sale_name":"Sale",)"
                           R"("starts_at":1,"ends_at":2,"unknown":1}])";
  auto answer = json::read_text<CatalogAnswer>(text);
  ASSERT_TRUE(answer) << answer.error();
  // The second argument becomes fetched_at, and source is always written as "live".
  const Json view = catalog_view_json(*answer, 1234);
  // Event fields the shop left out are filled in: tagline and banners as null, theme as an empty
  // string.
  EXPECT_EQ(json::compact(view["event"]),
            R"({"slug":"spring","name":"Spring","sale_name":"Sale","tagline":null,"starts_at":1,"ends_at":2,)"
            R"("theme":"","banner_wide":null,"banner_tall":null})");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"products", "event", "source", "fetched_at"}));
  EXPECT_EQ(view["source"], "live");
  EXPECT_EQ(view["fetched_at"], 1234);

  // Without an event key the view still writes event, as null.
  auto without = json::read_text<CatalogAnswer>(R"({"products":[]})");
  ASSERT_TRUE(without);
  EXPECT_TRUE(catalog_view_json(*without, 1)["event"].is_null());
}

// Only product, vendor and rating_avg are given; every other listing field takes its default, and
// the integer rating 4 is written back as 4.0.
TEST(Records, AListingWithOnlyProductAndVendorGetsEveryDefault) {
  const std::string text =
      std::string(R"({"listing":{"product":)") + kProduct11 + R"(,"vendor":{"slug":"v","name":"V"},"rating_avg":4}})";
  auto answer = json::read_text<ListingAnswer>(text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      json::compact(json::to_json(answer->listing)),
      std::string(R"({"product":{"slug":"a320","title":"A320","vendor":"Vendor","vendor_slug":"vendor",)") +
          R"("kind":"aircraft","sims":["xp12"],"price_usd_cents":2999,"summary":"Sum","cover":null,)"
          R"("protection":"drm","version":"1.2","compare_at_usd_cents":null,"sale_ends_at":null,"sale_event":null,)"
          R"("mac_download":null},"subtitle":null,"description_md":"","hero":null,"compare_at_usd_cents":null,)"
          R"("sale_ends_at":null,"rating_avg":4.0,"rating_count":0,"delivery":"","requires_sims":null,"sims":[],)"
          R"("media":[],"specs":[],"version":null,"total_bytes":0,"released_at":null,"updated_at":0,)"
          R"("vendor":{"slug":"v","name":"V","tagline":null,"logo":null,"support_url":null,"support_email":null},)"
          R"("reviews":[],"source":""})");
}

TEST(Records, ListingPartsFollowTheirRules) {
  const std::string head =
      std::string(R"({"listing":{"product":)") + kProduct11 + R"(,"vendor":{"slug":"v","name":"V"})";
  struct Row {
    const char* extra;
    bool readable;
  };
  // A default accepts an absent key but not null; the one-element sims array, the negative
  // total_bytes, the review lacking verified and the clip media row are refused.
  const Row rows[] = {
      {R"(,"description_md":null)", false},  // a default takes absence, not null
      {R"(,"subtitle":null)", true},
      {R"(,"sims":[["xp12"]])", false},  // the note must be given in the array form
      {R"(,"sims":[["xp12",null]])", true},
      {R"(,"total_bytes":-1)", false},
      {R"(,"rating_avg":4.25)", true},
      {R"(,"reviews":[{"id":"r","rating":5,"created_at":1,"reviewer":"R","verified":true}])", true},
      {R"(,"reviews":[{"id":"r","rating":5,"created_at":1,"reviewer":"R"}])", false},
      {R"(,"media":[{"id":"m","kind":"clip","src":"s","alt":null}])", false},
      {R"(,"version":{"version":"2","released_at":null})", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json::read_text<ListingAnswer>(head + row.extra + "}}").ok(), row.readable) << row.extra;
  }
  // Array and object forms of a sim note may be mixed in one list; both are written as objects.
  auto notes = json::read_text<ListingAnswer>(head + R"(,"sims":[["xp12",null],{"sim":"msfs2024","note":"n"}]}})");
  ASSERT_TRUE(notes);
  EXPECT_EQ(json::compact(json::to_json(notes->listing.sims)),
            R"([{"sim":"xp12","note":null},{"sim":"msfs2024","note":"n"}])");
}

TEST(Records, ListingAddresses) {
  // Eighty characters is the longest address accepted, and eighty-one is refused.
  const std::string eighty(80, 'a');
  const struct {
    std::string slug;
    bool ok;
  } rows[] = {
      {"", false},    {eighty + "a", false},  {"-a", false},  {"aB", false},        {"a_b", false},
      {"a b", false}, {"caf\xC3\xA9", false}, {"a/b", false}, {"a.b", false},       {"a", true},
      {"a-", true},   {"a--b", true},         {eighty, true}, {"a320-neo-2", true},
  };
  // Accepted addresses use lowercase ASCII letters, digits and hyphens, and may not start with a
  // hyphen; trailing and doubled hyphens pass, while uppercase letters, underscores, spaces,
  // slashes, dots and non-ASCII bytes fail.
  for (const auto& row : rows) EXPECT_EQ(is_listing_address(row.slug), row.ok) << row.slug;
}

}  // namespace
}  // namespace manager::shop
