// The store's edits (curated slices of the catalogue, and the running sale), the simulator filter
// and the doors. Pure functions over the catalogue's products so the shelf, the counts and the
// picker always agree with one another.

import { eventDate, onSale, SIMULATORS } from "../format/index.js";

// The fixed edits in the order the store lists them; `kinds` null means every product.
export const FIXED_EDITS = [
  { id: "all", label: "The full edit", description: "A little of everything", kinds: null },
  { id: "aircraft", label: "Something to fly", description: "Aircraft & liveries", kinds: ["aircraft", "livery"] },
  { id: "destinations", label: "Somewhere to go", description: "Scenery & missions", kinds: ["scenery", "mission"] },
  {
    id: "immersion",
    label: "Closer to real",
    description: "Weather, sound & utilities",
    kinds: ["weather", "sound", "utility"],
  },
];
const FIXED_BY_ID = new Map(FIXED_EDITS.map((edit) => [edit.id, edit]));

// The doors lead back into these edits, in this order.
export const DOOR_EDITS = ["destinations", "aircraft", "immersion"];

// A product belongs to the sale only when it is really discounted and tagged with the running event;
// a product merely tagged (or discounted under another sale) stays out of it.
export const inSale = (product, event) => event != null && onSale(product) && product.sale_event === event.slug;

export function editHolds(id, product, event) {
  if (id === "sale") return inSale(product, event);
  const edit = FIXED_BY_ID.get(id);
  if (!edit) return false;
  return edit.kinds === null || edit.kinds.includes(product.kind);
}

// An empty choice lets every product through.
export const passesSim = (product, sim) => !sim || (product.sims ?? []).includes(sim);

// The edits to list, each with the number of products that pass the simulator filter and belong to
// it. Whether an edit is listed depends on the whole catalogue, not on the filter: a filter that
// leaves none of an edit's products shows it with 0 rather than making it vanish under the user.
export function listedEdits(products, event, sim) {
  if (!products?.length) return [];
  const candidates = [];
  if (event) {
    candidates.push({
      id: "sale",
      label: event.sale_name,
      description: `Deals until ${eventDate(event.ends_at)}`,
      sale: true,
    });
  }
  for (const { id, label, description } of FIXED_EDITS) candidates.push({ id, label, description, sale: false });
  return candidates
    .filter(({ id }) => id === "all" || products.some((p) => editHolds(id, p, event)))
    .map((edit) => ({
      ...edit,
      count: products.filter((p) => passesSim(p, sim) && editHolds(edit.id, p, event)).length,
    }));
}

// The app shell remembers any edit; the store shows it only while it is listed.
export function chosenEdit(storeEdit, listed) {
  return listed.some(({ id }) => id === storeEdit) ? storeEdit : "all";
}

export function shelfProducts(products, editId, event, sim) {
  return (products ?? []).filter((p) => passesSim(p, sim) && editHolds(editId, p, event));
}

// The simulators of the names table that at least one product lists, in the table's order; ids the
// table does not know are not offered.
export function pickerSims(products) {
  const listed = new Set((products ?? []).flatMap((p) => p.sims ?? []));
  return SIMULATORS.filter(([id]) => listed.has(id));
}

// The door edits that hold at least one product passing the simulator filter.
export function shownDoors(products, sim) {
  return DOOR_EDITS.filter((id) => (products ?? []).some((p) => passesSim(p, sim) && editHolds(id, p, null)));
}
