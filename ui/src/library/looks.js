// The last product_look answer per slug, kept for the page's life: a row that comes back shows at
// once from it instead of passing through the skeleton again. null = no look (none, or it failed).
export const lookCache = new Map();
