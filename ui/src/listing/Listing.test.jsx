import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useFrame } from "../frame/context.js";
import Store from "../store/Store.jsx";
import { deferred, fakeApi } from "../test/fakes.js";
import { CATALOG, EVENT, renderInFrame } from "../test/frame.jsx";

afterEach(cleanup);

const SHOP = "https://www.darodevevstore.com";
const card = CATALOG.products[0];

function answerFor(overrides = {}) {
  return {
    product: card,
    subtitle: "The narrow-body, done properly",
    description_md:
      "Lead text.\n\n# Flight model\nTuned with *real* data.\n\n# Systems\n- FMS\n- [Manual](/p/a321-neo/manual)\n" +
      "[pwn](javascript:steal) <script>alert(1)</script> ![px](https://evil.test/p.gif)",
    hero: null,
    compare_at_usd_cents: 2500,
    sale_ends_at: 1_800_500_000,
    rating_avg: 4.25,
    rating_count: 12,
    delivery: "pool",
    requires_sims: ["msfs2024"],
    sims: [{ sim: "msfs2024", note: "SU2 or newer" }],
    media: [
      { id: "m1", kind: "screenshot", src: `${SHOP}/m/1.webp`, thumb: `${SHOP}/m/1t.webp`, clip: null, alt: "Cockpit at dusk" },
      { id: "m2", kind: "clip", src: `${SHOP}/m/2.webp`, thumb: null, clip: `${SHOP}/m/2.mp4`, alt: "Takeoff roll" },
      { id: "m3", kind: "video", src: null, thumb: null, clip: null, alt: "Full walkthrough" },
      { id: "m4", kind: "screenshot", src: `${SHOP}/m/4.webp`, thumb: null, clip: null, alt: "Cabin" },
    ],
    specs: [{ label: "Memory", value: "16 GB" }],
    version: { version: "1.4.0", changelog_md: "- Fixed the *APU*", released_at: 1_799_000_000 },
    total_bytes: 1_572_864,
    released_at: 1_700_000_000,
    updated_at: 1_799_000_000,
    vendor: { slug: "acme", name: "Acme Sim", tagline: null, logo: null, support_url: null, support_email: "help@acme.test" },
    reviews: [
      {
        id: "r1",
        rating: 5,
        title: "Superb",
        body_md: "Flies **beautifully**.",
        created_at: 1_799_100_000,
        reviewer: "Kim",
        verified: true,
        free_copy: true,
        vendor_reply_md: "Thank you!",
      },
    ],
    source: "live",
    ...overrides,
  };
}

function showListing(api, frame = {}) {
  return renderInFrame(<Store />, { api, ...frame }, { initial: { openListingSlug: "a321-neo" } });
}

async function loaded(answer = answerFor(), frame = {}) {
  const api = fakeApi({ listing: vi.fn(() => Promise.resolve(answer)) });
  showListing(api, frame);
  await screen.findByRole("region", { name: "At a glance" });
  return api;
}

describe("listing page states", () => {
  it("shows the catalogue's card while loading", () => {
    showListing(fakeApi());
    const crumbs = screen.getByRole("navigation", { name: "Where this is" });
    expect(within(crumbs).getByText("Aircraft")).toBeTruthy();
    expect(within(crumbs).getByText("Title a321-neo").getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("heading", { name: "Title a321-neo" })).toBeTruthy();
    expect(screen.getByText("Summary of a321-neo.")).toBeTruthy();
    expect(screen.getByText("Loading the listing")).toBeTruthy();
  });

  it("names a product the catalogue does not hold by its slug", () => {
    renderInFrame(<Store />, { api: fakeApi() }, { initial: { openListingSlug: "not-listed" } });
    expect(within(screen.getByRole("navigation")).getByText("not-listed")).toBeTruthy();
  });

  it("shows a failure with its three ways on, and asks again on Try again", async () => {
    const first = deferred();
    const second = deferred();
    const api = fakeApi({ listing: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise) });
    showListing(api);
    await act(async () => first.reject({ kind: "shop", message: "the shop answered 500: no details" }));
    expect(screen.getByText("The shop answered 500: no details")).toBeTruthy();
    const actions = [...document.querySelectorAll(".note-actions")];
    expect(actions).toHaveLength(1);
    expect([...actions[0].children].map((b) => b.textContent)).toEqual([
      "Open the listing on www.darodevevstore.com",
      "Try again",
      "Back to the Store",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Open the listing on www.darodevevstore.com" }));
    expect(api.openInBrowser).toHaveBeenCalledWith("/p/a321-neo");

    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(api.listing).toHaveBeenCalledTimes(2);
    expect(screen.getByText("Loading the listing")).toBeTruthy();
    await act(async () => second.resolve(answerFor()));
    expect(screen.getByRole("region", { name: "At a glance" })).toBeTruthy();

    fireEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: "Store" }));
    expect(screen.getByRole("group", { name: "Find your kind of flight" })).toBeTruthy();
  });

  it("drops an answer that arrives after the user went back to the store", async () => {
    const late = deferred();
    const fresh = deferred();
    const api = fakeApi({ listing: vi.fn().mockReturnValueOnce(late.promise).mockReturnValueOnce(fresh.promise) });
    showListing(api);
    fireEvent.click(within(screen.getByRole("navigation")).getByRole("button", { name: "Store" }));
    fireEvent.click(screen.getByRole("button", { name: /Title a321-neo/ }));
    fireEvent.click(screen.getByRole("button", { name: "View the listing" }));
    expect(api.listing).toHaveBeenCalledTimes(2);

    await act(async () => late.resolve(answerFor({ subtitle: "Stale subtitle" })));
    expect(screen.queryByText("Stale subtitle")).toBeNull();
    expect(screen.getByText("Loading the listing")).toBeTruthy();
    await act(async () => fresh.resolve(answerFor({ subtitle: "Fresh subtitle" })));
    expect(screen.getByText("Fresh subtitle")).toBeTruthy();
  });
});

describe("the focus after the listing's Try again", () => {
  const FAILURE = { kind: "shop", message: "the shop answered 500: no details" };
  const again = () => screen.getByRole("button", { name: "Try again" });

  // A title taken as the landing leaves the view at the page's top, where it opened (the answer's
  // title stands below the gallery); a control is brought into view.
  it.each([
    ["the catalogue knows it: its title, then the answer's title", "a321-neo", (d) => d.resolve(answerFor()),
      () => screen.getByRole("heading", { level: 1, name: "Title a321-neo" }), true],
    ["the catalogue does not know it: the loading line, then a new note's Try again", "not-listed", (d) => d.reject(FAILURE),
      again, false],
  ])("%s", async (_, slug, settle, target, keepsView) => {
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    const answers = [deferred(), deferred()];
    const api = fakeApi({ listing: vi.fn().mockReturnValueOnce(answers[0].promise).mockReturnValueOnce(answers[1].promise) });
    renderInFrame(<Store />, { api }, { initial: { openListingSlug: slug } });
    await act(async () => answers[0].reject(FAILURE));
    again().focus();
    await act(async () => fireEvent.click(again()));
    // While the page is asked again: its title when the catalogue has it, else the loading line.
    const waiting = document.querySelector(".listing-waiting h1") ?? screen.getByText("Loading the listing");
    expect(document.activeElement).toBe(waiting);
    await act(async () => settle(answers[1]));
    expect(document.activeElement).toBe(target());
    expect(target()).not.toBe(waiting);
    expect(focus.mock.contexts.at(-1)).toBe(target());
    expect(focus.mock.calls.at(-1)[0]?.preventScroll === true).toBe(keepsView);
    focus.mockRestore();
  });
});

// Opens another listing page while one is shown, as the masthead's search does.
function SearchPick({ slug }) {
  const { openListing } = useFrame();
  return (
    <button type="button" onClick={() => openListing(slug)}>
      {`search ${slug}`}
    </button>
  );
}

it("drops the answer for a page replaced by another before it arrived", async () => {
  const first = deferred();
  const second = deferred();
  const api = fakeApi({ listing: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise) });
  renderInFrame(
    <>
      <SearchPick slug="kbos" />
      <Store />
    </>,
    { api },
    { initial: { openListingSlug: "a321-neo" } },
  );
  fireEvent.click(screen.getByRole("button", { name: "search kbos" }));
  expect(api.listing).toHaveBeenLastCalledWith("kbos");
  await act(async () => first.resolve(answerFor({ subtitle: "Answer for the first page" })));
  expect(screen.queryByText("Answer for the first page")).toBeNull();
  expect(screen.getByText("Loading the listing")).toBeTruthy();
  await act(async () => second.reject({ kind: "network", message: "could not reach the shop: timeout" }));
  expect(screen.getByText("Offline")).toBeTruthy();
});

describe("loaded listing page", () => {
  it("shows the head, the glance, the description, requirements and what is new", async () => {
    const api = await loaded();
    expect(screen.getByRole("img", { name: "4.3 out of 5 from 12 reviews" })).toBeTruthy();
    const glance = screen.getByRole("region", { name: "At a glance" });
    expect(within(glance).getByText("MSFS 2024")).toBeTruthy();
    expect(within(glance).getByText("MSFS 2024: SU2 or newer")).toBeTruthy();
    expect(within(glance).getByText("In your library after payment")).toBeTruthy();
    expect(within(glance).getByText("1.4.0")).toBeTruthy();

    // The description: two headings make two panels; the hostile parts stay text.
    expect(document.querySelectorAll(".md-panel")).toHaveLength(2);
    expect(document.querySelector("script")).toBeNull();
    expect(document.querySelector('img[src^="https://evil.test"]')).toBeNull();
    expect(screen.queryByRole("link", { name: "pwn" })).toBeNull();
    fireEvent.click(screen.getByRole("link", { name: "Manual" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/p/a321-neo/manual");

    expect(screen.getByText("16 GB")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "What is new in 1.4.0" })).toBeTruthy();
    expect(screen.getByText("APU").tagName).toBe("EM");
  });

  it("prices the sale in the buy box and the note, and buys on the shop", async () => {
    const api = await loaded();
    const side = screen.getByRole("complementary");
    expect(within(side).getByText("US$25.00").tagName).toBe("S");
    expect(within(side).getByText("In US dollars. The shop shows your currency and any tax at checkout.")).toBeTruthy();
    expect(
      within(side).getByText("Offered to owners of a MSFS 2024 build. The shop checks your library when you buy."),
    ).toBeTruthy();
    expect(within(side).getByText(/^Part of the Fall Sale: US\$5\.00 off the usual US\$25\.00, until /)).toBeTruthy();
    expect(within(side).getByText("Key issued at purchase")).toBeTruthy();
    expect(within(side).getByText("1.5 MB")).toBeTruthy();
    expect(within(side).getByText("help@acme.test")).toBeTruthy();
    fireEvent.click(within(side).getByRole("button", { name: "Buy on the shop" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/p/a321-neo");
    fireEvent.click(within(side).getByRole("button", { name: "Acme Sim" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/dev/acme");
  });

  it("shows a free product without a sale, even with a compare-at price", async () => {
    await loaded(answerFor({ product: { ...card, price_usd_cents: 0 }, compare_at_usd_cents: 900 }), { activeEvent: EVENT });
    const side = screen.getByRole("complementary");
    expect(within(side).queryByText("US$9.00")).toBeNull();
    expect(within(side).queryByText(/off the usual/)).toBeNull();
    expect(within(side).queryByText(/In US dollars/)).toBeNull();
    expect(within(side).getByRole("button", { name: "Get it on the shop" })).toBeTruthy();
  });

  it("shows the reviews with their chips and replies, and lets an owner write one", async () => {
    const api = await loaded(answerFor(), { library: { items: [{ product: card }] } });
    const review = document.querySelector(".review");
    expect(within(review).getByText("Verified purchase")).toBeTruthy();
    expect(within(review).getByText("Got a free copy from Acme Sim")).toBeTruthy();
    expect(within(review).getByText("Acme Sim replied")).toBeTruthy();
    expect(screen.getByText("Reviews from free copies the developer sent are shown, and not counted in the rating.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Write yours on www.darodevevstore.com" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/p/a321-neo#reviews");
  });

  it("says so when nobody has reviewed it yet", async () => {
    await loaded(answerFor({ reviews: [], rating_count: 0 }));
    expect(screen.getByText("No reviews yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Write yours/ })).toBeNull();
  });
});

describe("gallery", () => {
  it("steps round with its arrows and thumbnails", async () => {
    await loaded();
    const count = () => document.querySelector(".gallery-frame .gallery-count").textContent;
    expect(count()).toBe("1 / 4");
    fireEvent.click(screen.getByRole("button", { name: "Previous" }));
    expect(count()).toBe("4 / 4");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(count()).toBe("2 / 4");
    const clip = document.querySelector("video");
    expect(clip.getAttribute("src")).toBe(`${SHOP}/m/2.mp4`);
    expect(clip.getAttribute("aria-label")).toBe("Takeoff roll");
    expect(clip.muted).toBe(true);

    const thumbs = [...document.querySelectorAll(".gallery-thumb")].map((t) => t.getAttribute("aria-label"));
    expect(thumbs).toEqual(["Screenshot 1", "Video: Takeoff roll", "Video: Full walkthrough", "Screenshot 4"]);
    fireEvent.click(screen.getByRole("button", { name: "Video: Full walkthrough" }));
    expect(screen.getByRole("button", { name: "Video: Full walkthrough" }).getAttribute("aria-current")).toBe("true");
  });

  it("opens a video on the shop", async () => {
    const api = await loaded();
    fireEvent.click(screen.getByRole("button", { name: "Video: Full walkthrough" }));
    fireEvent.click(screen.getByRole("button", { name: "Watch on www.darodevevstore.com: Full walkthrough" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/p/a321-neo");
  });

  it("opens the lightbox, steps with the arrow keys only while open, and closes with Escape", async () => {
    await loaded();
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(document.querySelector(".gallery-frame .gallery-count").textContent).toBe("1 / 4");

    fireEvent.click(screen.getByRole("button", { name: "Open the screenshot full size" }));
    const box = screen.getByRole("dialog", { name: "Title a321-neo screenshot, full size" });
    expect(within(box).getByRole("img").getAttribute("src")).toBe(`${SHOP}/m/1.webp`);
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(within(box).getByText("4 / 4")).toBeTruthy();
    expect(within(box).getByRole("img").getAttribute("alt")).toBe("Cabin");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Open the screenshot full size" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("img"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("has no arrows, count or thumbnails for one screenshot, and a labelled photo for none", async () => {
    await loaded(answerFor({ media: [answerFor().media[0]] }));
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    expect(document.querySelector(".gallery-thumbs")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open the screenshot full size" }));
    expect(within(screen.getByRole("dialog")).queryByRole("button", { name: "Next" })).toBeNull();
    cleanup();

    await loaded(answerFor({ media: [], product: { ...card, cover: null } }));
    expect(document.querySelector(".gallery-still .art-editorial").textContent).toBe("Editorial photo");
  });
});
