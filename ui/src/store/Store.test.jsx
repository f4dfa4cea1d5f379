import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeApi } from "../test/fakes.js";
import { CATALOG, product, renderInFrame } from "../test/frame.jsx";
import Store from "./Store.jsx";

afterEach(cleanup);

const show = (frame = {}, initial = {}) => renderInFrame(<Store />, frame, { initial });

const editButton = (label) =>
  within(screen.getByRole("group", { name: "Find your kind of flight" }))
    .getAllByRole("button")
    .find((b) => b.querySelector(".edit-label").textContent === label);
const countOf = (label) => Number(editButton(label).querySelector(".edit-count").textContent);
const shelfTitles = () => [...document.querySelectorAll(".shelf .card-title")].map((e) => e.textContent);

describe("store states", () => {
  it("shows the loading line while the first catalogue loads", () => {
    show({ catalog: null, catalogLoading: true });
    expect(screen.getByText("Loading the catalog")).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Find your kind of flight" })).toBeNull();
  });

  it("shows a failed catalogue with its buttons and keeps what it holds", () => {
    const api = fakeApi();
    const loadCatalog = vi.fn();
    show({ api, loadCatalog, catalogError: { kind: "network", message: "could not reach the shop: timeout" } });
    expect(screen.getByText("Offline")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(loadCatalog).toHaveBeenCalledWith({ force: true });
    fireEvent.click(screen.getByRole("button", { name: "Browse on www.darodevevstore.com" }));
    expect(api.openInBrowser).toHaveBeenCalledWith("/browse");
    expect(shelfTitles()).toHaveLength(3);
    // The note lays its buttons out once.
    const actions = [...document.querySelectorAll(".note-actions")];
    expect(actions).toHaveLength(1);
    expect([...actions[0].children].map((b) => b.textContent)).toEqual(["Browse on www.darodevevstore.com", "Try again"]);
  });

  it("says so when the shop lists nothing", () => {
    show({ catalog: { ...CATALOG, products: [] } });
    expect(screen.getByText("Nothing listed yet")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /simulators/ })).toBeNull();
  });

  it("counts the sample listings of a fixture catalogue", () => {
    show({ catalog: { ...CATALOG, source: "fixture" } });
    expect(screen.getByText("Sample data: 3 fictional listings.")).toBeTruthy();
  });
});

describe("the focus after the catalogue's Try again", () => {
  const OFFLINE = { kind: "network", message: "could not reach the shop: timeout" };
  const again = () => screen.getByRole("button", { name: "Try again" });
  // The page's focus moves once the page has seen its controls go (a mutation observer's turn).
  const settle = () => act(async () => {});

  it.each([
    ["none held, the catalogue comes: the chosen edit", null, { catalog: CATALOG }, () => editButton("The full edit")],
    ["none held, it fails again: the new note's Try again", null, { catalogError: OFFLINE }, again],
    ["one held: the chosen edit at once", CATALOG, null, () => editButton("The full edit")],
  ])("%s", async (_, held, outcome, target) => {
    const view = show({ catalog: held, catalogError: OFFLINE });
    again().focus();
    fireEvent.click(again());
    view.update({ catalogError: null, catalogLoading: true });
    await settle();
    if (!held) {
      // Nothing to press while it loads: the loading line holds the focus.
      expect(document.activeElement).toBe(screen.getByText("Loading the catalog"));
      view.update({ catalogLoading: false, ...outcome });
      await settle();
    }
    expect(document.activeElement).toBe(target());
  });

  it("Reset the edit hands the focus to the shelf's first card", async () => {
    show();
    fireEvent.click(screen.getByRole("button", { name: "All simulators" }));
    fireEvent.click(screen.getByRole("option", { name: "MSFS 2024" }));
    fireEvent.click(editButton("Closer to real"));
    const reset = screen.getByRole("button", { name: "Reset the edit" });
    reset.focus();
    fireEvent.click(reset);
    await settle();
    expect(document.activeElement).toBe(document.querySelector(".shelf .card"));
  });
});

describe("edits and the simulator picker", () => {
  it("filters the shelf and the counts by edit and simulator", () => {
    show();
    expect(countOf("Fall Sale")).toBe(1);
    expect(countOf("The full edit")).toBe(3);
    // No edit of the catalogue is empty, so all four and the sale are listed; "Closer to real" holds
    // the weather product.
    fireEvent.click(editButton("Closer to real"));
    expect(editButton("Closer to real").getAttribute("aria-pressed")).toBe("true");
    expect(shelfTitles()).toEqual(["Title cloud-tool"]);

    fireEvent.click(screen.getByRole("button", { name: "All simulators" }));
    const list = screen.getByRole("listbox");
    expect(within(list).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "All simulators",
      "MSFS 2024",
      "X-Plane 12",
    ]);
    fireEvent.click(within(list).getByRole("option", { name: "MSFS 2024" }));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(countOf("Closer to real")).toBe(0);
    expect(countOf("Somewhere to go")).toBe(1);
    expect(screen.getByText("Nothing in this edit. Yet.")).toBeTruthy();
    expect(screen.getByText("There is nothing in this selection for MSFS 2024 right now.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Reset the edit" }));
    expect(editButton("The full edit").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "All simulators" })).toBeTruthy();
    expect(shelfTitles()).toHaveLength(3);
  });

  it("closes the picker on Escape and on a press outside it", () => {
    show();
    const button = screen.getByRole("button", { name: "All simulators" });
    fireEvent.click(button);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByText("Fresh in the"));
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByRole("option", { name: "X-Plane 12" }));
    expect(screen.getByRole("listbox")).toBeTruthy();
  });

  it("shows the sale edit's banner, drawn when the event has no image", () => {
    show({}, { storeEdit: "sale" });
    expect(editButton("Fall Sale").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Fall Festival")).toBeTruthy();
    expect(screen.getByText(/^Until /)).toBeTruthy();
    expect(shelfTitles()).toEqual(["Title a321-neo"]);
  });

  it("shows a chosen sale as the full edit when no event runs", () => {
    show({ activeEvent: null }, { storeEdit: "sale" });
    expect(screen.queryByText("Fall Sale")).toBeNull();
    expect(editButton("The full edit").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("cards and the side sheet", () => {
  it("flags cards by ownership, price and sale", () => {
    show({ library: { items: [{ product: CATALOG.products[1] }] } });
    const flags = [...document.querySelectorAll(".shelf .flag")].map((e) => e.textContent);
    expect(flags).toEqual(["20% off", "In your library", "Free"]);
    expect(screen.getByText("Not available for Mac")).toBeTruthy();
  });

  it("opens the sheet from a card, buys on the shop and opens the listing", () => {
    const api = fakeApi();
    show({ api });
    const card = screen.getByRole("button", { name: /Title a321-neo/ });
    fireEvent.click(card);
    expect(card.getAttribute("aria-pressed")).toBe("true");
    const sheet = screen.getByRole("complementary", { name: "Title a321-neo" });
    expect(within(sheet).getByText("20% off, ends in 3 days. Download, version 1.0")).toBeTruthy();
    expect(within(sheet).getByText("Available for")).toBeTruthy();

    fireEvent.click(within(sheet).getByRole("button", { name: "Buy on the shop" }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/p/a321-neo");
    fireEvent.click(within(sheet).getByRole("button", { name: /By Acme Sim/ }));
    expect(api.openInBrowser).toHaveBeenLastCalledWith("/dev/acme");
    fireEvent.click(within(sheet).getByRole("button", { name: "Part of the Fall Sale" }));
    expect(editButton("Fall Sale").getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(within(sheet).getByRole("button", { name: "View the listing" }));
    expect(api.listing).toHaveBeenCalledWith("a321-neo");
    expect(screen.getByRole("navigation", { name: "Where this is" })).toBeTruthy();
  });

  it("closes the sheet by its button and by the card again", () => {
    show();
    const card = screen.getByRole("button", { name: /Title kbos/ });
    fireEvent.click(card);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("complementary")).toBeNull();
    fireEvent.click(card);
    fireEvent.click(card);
    expect(screen.queryByRole("complementary")).toBeNull();
  });

  it("leads an owned product to the library and marks the chosen simulator", () => {
    const setView = vi.fn();
    show({ setView, library: { items: [{ product: CATALOG.products[1] }] } });
    fireEvent.click(screen.getByRole("button", { name: "All simulators" }));
    fireEvent.click(screen.getByRole("option", { name: "MSFS 2024" }));
    fireEvent.click(screen.getByRole("button", { name: /Title kbos/ }));
    const sheet = screen.getByRole("complementary");
    expect(within(sheet).getByText("For your simulator")).toBeTruthy();
    expect(within(sheet).getByText("MSFS 2024").getAttribute("aria-current")).toBe("true");
    expect(within(sheet).getByText("Not available for Mac. It will not install on this computer.")).toBeTruthy();
    fireEvent.click(within(sheet).getByRole("button", { name: "Open in Library" }));
    expect(setView).toHaveBeenCalledWith("library");
  });

  it("offers a free product on the shop and says where to look without simulators", () => {
    show({ catalog: { ...CATALOG, products: [product("freebie", "utility", [], { price_usd_cents: 0 })] } }, { selected: "freebie" });
    const sheet = screen.getByRole("complementary");
    expect(within(sheet).getByRole("button", { name: "Get it on the shop" })).toBeTruthy();
    expect(within(sheet).getByText("See the listing for compatibility")).toBeTruthy();
  });
});

describe("the side sheet and the keyboard", () => {
  const card = (slug) => screen.getByRole("button", { name: new RegExp(`Title ${slug}`) });
  const focused = () => document.activeElement;

  it("takes the focus from its card, goes on along the shelf from its last control, and Escape gives it back", async () => {
    const user = userEvent.setup();
    show();
    card("kbos").focus();
    await user.keyboard("{Enter}");
    const sheet = screen.getByRole("complementary", { name: "Title kbos" });
    // Into the sheet, at its heading: the product's name.
    expect(focused()).toBe(within(sheet).getByRole("button", { name: "Title kbos" }));

    // Tab from its last control goes on along the shelf, after the card that opened it.
    within(sheet).getByRole("button", { name: "Open on www.darodevevstore.com" }).focus();
    await user.tab();
    expect(focused()).toBe(card("cloud-tool"));

    within(sheet).getByRole("button", { name: "Studio page" }).focus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("complementary")).toBeNull();
    await vi.waitFor(() => expect(focused()).toBe(card("kbos")));
    expect(card("kbos").getAttribute("aria-pressed")).toBe("false");
  });

  it("its Close gives the focus back to the card; another card moves it into that card's sheet", async () => {
    const user = userEvent.setup();
    show();
    card("a321-neo").focus();
    await user.keyboard("{Enter}");
    card("cloud-tool").focus();
    await user.keyboard("{Enter}");
    const sheet = screen.getByRole("complementary", { name: "Title cloud-tool" });
    expect(focused()).toBe(within(sheet).getByRole("button", { name: "Title cloud-tool" }));
    within(sheet).getByRole("button", { name: "Close" }).focus();
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("complementary")).toBeNull();
    await vi.waitFor(() => expect(focused()).toBe(card("cloud-tool")));
  });

  it("shown again with the store, it leaves the focus where it is", () => {
    show({}, { selected: "kbos" });
    expect(screen.getByRole("complementary", { name: "Title kbos" })).toBeTruthy();
    expect(focused()).toBe(document.body);
  });
});

describe("doors", () => {
  it("shows only the doors with something for the chosen simulator and goes into their edit", () => {
    show();
    const doors = () => [...document.querySelectorAll(".door-title")].map((e) => e.textContent);
    expect(doors()).toEqual(["Somewhere you’ve never been.", "Your next great aircraft.", "More than a view."]);
    fireEvent.click(screen.getByRole("button", { name: "All simulators" }));
    fireEvent.click(screen.getByRole("option", { name: "X-Plane 12" }));
    expect(doors()).toEqual(["Your next great aircraft.", "More than a view."]);
    fireEvent.click(screen.getByRole("button", { name: /More than a view/ }));
    expect(editButton("Closer to real").getAttribute("aria-pressed")).toBe("true");
  });
});

describe("the photographs", () => {
  it("names its tabs, shows a pressed tab's photograph and pauses", () => {
    show();
    const tabs = within(screen.getByRole("group", { name: "Photographs" })).getAllByRole("button");
    expect(tabs.map((t) => t.getAttribute("aria-label"))).toEqual([
      "Photograph 1 of 5: Above the clouds",
      "Photograph 2 of 5: On the flight deck",
      "Photograph 3 of 5: Under the aurora",
      "Photograph 4 of 5: Over the cloud layer",
      "Photograph 5 of 5: A view from the window",
    ]);
    fireEvent.click(tabs[2]);
    expect(tabs[2].getAttribute("aria-pressed")).toBe("true");
    expect(tabs[0].getAttribute("aria-pressed")).toBe("false");
    const pause = screen.getByRole("button", { name: "Pause the photographs" });
    fireEvent.click(pause);
    expect(screen.getByRole("button", { name: "Play the photographs" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("a name the window cuts short shows whole above its tab, for hover and focus", () => {
    // jsdom lays nothing out: the window's room for the names is given, the last one too long for it.
    const scroll = vi.spyOn(Element.prototype, "scrollWidth", "get").mockImplementation(function width() {
      return this.textContent === "A view from the window" ? 136 : 100;
    });
    const client = vi.spyOn(Element.prototype, "clientWidth", "get").mockReturnValue(122);
    try {
      show();
      const tips = [...document.querySelectorAll(".hero-tab .hero-tab-tip")];
      expect(tips.map((tip) => [tip.closest(".hero-tab").getAttribute("aria-label"), tip.textContent])).toEqual([
        ["Photograph 5 of 5: A view from the window", "A view from the window"],
      ]);
      // The tab's name for a reader stays its label, once.
      expect(tips[0].getAttribute("aria-hidden")).toBe("true");
    } finally {
      scroll.mockRestore();
      client.mockRestore();
    }
  });

  it("opens the shop's front page", () => {
    const api = fakeApi();
    show({ api });
    fireEvent.click(screen.getByRole("button", { name: "Open www.darodevevstore.com" }));
    expect(api.openInBrowser).toHaveBeenCalledWith("/");
  });
});

describe("the side sheet in the window", () => {
  // The sheet's place comes from the style sheet: sticky beside the shelf in a wide window, in the flow
  // above the shelf in a narrow one. jsdom applies no style sheet, so the test gives the position.
  it.each([
    ["above the shelf, it is brought into view for each product chosen", "static", 2],
    ["beside the shelf, it stays where it is", "sticky", 0],
  ])("%s", (_, position, scrolls) => {
    const scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView(options) {
      scrolled.push([this.className, options]);
    };
    const computed = window.getComputedStyle;
    const placed = vi.spyOn(window, "getComputedStyle").mockImplementation((element, pseudo) => {
      const style = computed(element, pseudo);
      return element.classList?.contains("sheet") ? { ...style, position } : style;
    });
    try {
      show();
      fireEvent.click(screen.getByRole("button", { name: /Title a321-neo/ }));
      fireEvent.click(screen.getAllByRole("button", { pressed: false }).find((b) => b.classList.contains("card")));
      expect(scrolled.filter(([name]) => name === "sheet")).toEqual(
        Array(scrolls).fill(["sheet", { block: "nearest", behavior: "smooth" }]),
      );
    } finally {
      placed.mockRestore();
      delete Element.prototype.scrollIntoView;
    }
  });
});

describe("shelf requests", () => {
  it("scrolls to the shelf head once per request, also when the store mounts after it", () => {
    const scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView(options) {
      scrolled.push([this.className, options]);
    };
    try {
      const view = show({ shelfRequest: 0 });
      expect(scrolled).toEqual([]);
      view.unmount();
      // "Shop the sale" from another view: the store mounts with the request already raised.
      const again = show({ shelfRequest: 1 }, { storeEdit: "sale" });
      expect(scrolled).toEqual([["shelf-head", { block: "start", behavior: "smooth" }]]);
      again.unmount();
      show({ shelfRequest: 1 });
      expect(scrolled).toHaveLength(1);
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });
});
