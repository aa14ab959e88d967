// Rewrites an exported page so that the web view paints it before the application code runs.
//
// The export's pages are pre-rendered; their code only hydrates them. WebKit does not paint a page
// while it still has scripts to fetch or run, so the parser-inserted `async` chunk scripts kept
// the sign-in page blank until all of its code had run. Here those scripts leave the HTML and one
// small inline script loads them once the first frame has been handed to the screen.

const LIST_ATTRIBUTE = "data-paint-first";

/**
 * Runs in the page (inlined by `paintFirst`, so it must stand alone): loads the scripts listed on
 * its own element after the first painted frame.
 */
export function loadAfterPaint(script, win) {
  const doc = win.document;
  // The page is a single-page app: a form sent before its code has loaded would reload the page
  // with its fields (a password) in the address. Handlers of the app run first and decide.
  win.addEventListener("submit", (event) => event.preventDefault());
  const sources = script.getAttribute("data-paint-first").split(" ");
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    for (const src of sources) {
      const element = doc.createElement("script");
      element.src = src;
      element.async = true;
      doc.head.appendChild(element);
    }
  };
  // A hidden page is not painted: nothing to wait for.
  if (doc.visibilityState !== "visible") return start();
  // The second frame starts once the first has been taken by the screen.
  win.requestAnimationFrame(() => win.requestAnimationFrame(() => win.setTimeout(start, 0)));
  // Frames can be held back (a window not shown yet); the code must come regardless.
  win.setTimeout(start, 1000);
}

const EMPTY_SCRIPT = /<script\b([^>]*)>\s*<\/script>/gi;
const ATTRIBUTE = /([^\s=]+)(?:="([^"]*)")?/g;

function attributesOf(text) {
  const attributes = new Map();
  for (const [, name, value] of text.matchAll(ATTRIBUTE)) attributes.set(name.toLowerCase(), value ?? "");
  return attributes;
}

/**
 * The page with its `<script src async>` elements replaced by one loader at the end of the body,
 * and the preload hints for those scripts dropped (a pending preload holds the paint back too).
 * Scripts with any other attribute (noModule, type, integrity...) and inline scripts stay as they
 * are. A page without such scripts, or without a body end, is returned unchanged.
 */
export function paintFirst(html) {
  const bodyEnd = html.lastIndexOf("</body>");
  if (bodyEnd < 0) return html;
  const sources = [];
  let page = html.replace(EMPTY_SCRIPT, (tag, attributeText) => {
    const attributes = attributesOf(attributeText);
    const src = attributes.get("src");
    const onlySrcAndAsync = attributes.size === 2 && attributes.has("async");
    if (!src || !onlySrcAndAsync || /[\s"&<>]/.test(src)) return tag;
    sources.push(src);
    return "";
  });
  if (sources.length === 0) return html;
  page = page.replace(/<link\b([^>]*?)\/?>/gi, (tag, attributeText) => {
    const attributes = attributesOf(attributeText);
    const preloadsOne = attributes.get("rel") === "preload" && attributes.get("as") === "script";
    return preloadsOne && sources.includes(attributes.get("href")) ? "" : tag;
  });
  const loader =
    `<script ${LIST_ATTRIBUTE}="${[...new Set(sources)].join(" ")}">` +
    `(${loadAfterPaint.toString()})(document.currentScript, window)</script>`;
  const end = page.lastIndexOf("</body>");
  return page.slice(0, end) + loader + page.slice(end);
}

/** The scripts a page's loader fetches after its first paint (for tools that count them). */
export function deferredScripts(html) {
  const found = [];
  for (const [, list] of html.matchAll(new RegExp(`<script\\b[^>]*\\s${LIST_ATTRIBUTE}="([^"]*)"`, "gi")))
    found.push(...list.split(" ").filter(Boolean));
  return found;
}
