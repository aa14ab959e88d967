import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain build script without type declarations
import { deferredScripts, loadAfterPaint, paintFirst } from "../scripts/paint-first.mjs";

// The shape of an exported page: chunk scripts in the head and the body, the noModule polyfill,
// inline payload scripts, a preload hint for one chunk and one for the font.
const page = [
  "<!DOCTYPE html><html><head>",
  '<link rel="stylesheet" href="/_next/a.css" data-precedence="next"/>',
  '<link rel="preload" as="script" fetchPriority="low" href="/_next/late.js"/>',
  '<link rel="preload" href="/_next/media/font.woff2" as="font" crossorigin=""/>',
  '<script src="/_next/one.js" async=""></script>',
  '<script src="/_next/two.js" async=""></script>',
  '<script src="/_next/polyfill.js" noModule=""></script>',
  '</head><body><form id="f"></form>',
  '<script id="_R_">self.queue=["one"]</script>',
  '<script src="/_next/late.js" async=""></script>',
  "<script>(self.__next_f=self.__next_f||[]).push([0])</script>",
  "</body></html>",
].join("");

describe("paintFirst", () => {
  const out = paintFirst(page);

  it("moves the async scripts into one loader at the end of the body, in document order", () => {
    expect(out).not.toMatch(/<script src="[^"]*" async/);
    expect(deferredScripts(out)).toEqual(["/_next/one.js", "/_next/two.js", "/_next/late.js"]);
    expect(out).toMatch(/<script data-paint-first="[^"]*">[^<]*<\/script><\/body><\/html>$/);
  });

  it("keeps everything else as it was", () => {
    for (const kept of [
      '<link rel="stylesheet" href="/_next/a.css" data-precedence="next"/>',
      '<link rel="preload" href="/_next/media/font.woff2" as="font" crossorigin=""/>',
      '<script src="/_next/polyfill.js" noModule=""></script>',
      '<form id="f"></form><script id="_R_">self.queue=["one"]</script><script>(self.__next_f',
    ])
      expect(out).toContain(kept);
    expect(out).not.toContain('as="script"');
  });

  it.each([
    ["a page without scripts", "<html><body><p>x</p></body></html>"],
    ["a page without a body end", '<script src="/a.js" async=""></script>'],
    ["scripts with other attributes", '<body><script type="module" src="/m.js" async=""></script></body>'],
    ["a source that needs escaping", '<body><script src="/a b.js" async=""></script></body>'],
  ])("leaves %s unchanged", (_, html) => {
    expect(paintFirst(html)).toBe(html);
  });
});

function fakeWindow(visibilityState: string) {
  const frames: (() => void)[] = [];
  const timers: { run: () => void; ms: number }[] = [];
  const appended: { src: string; async: boolean }[] = [];
  const listeners: Record<string, (event: { preventDefault: () => void }) => void> = {};
  const win = {
    document: {
      visibilityState,
      createElement: () => ({ src: "", async: false }),
      head: { appendChild: (element: { src: string; async: boolean }) => appended.push(element) },
    },
    requestAnimationFrame: (run: () => void) => frames.push(run),
    setTimeout: (run: () => void, ms: number) => timers.push({ run, ms }),
    addEventListener: (type: string, listener: (event: { preventDefault: () => void }) => void) => {
      listeners[type] = listener;
    },
  };
  const script = { getAttribute: (name: string) => (name === "data-paint-first" ? "/a.js /b.js" : null) };
  return { win, script, frames, timers, appended, listeners };
}

// Runs the loader as the page does: the inline text alone, with only the page's globals.
function runInline(fake: ReturnType<typeof fakeWindow>) {
  const body = /<script data-paint-first="[^"]*">([^<]*)<\/script>/.exec(
    paintFirst('<body><script src="/a.js" async=""></script></body>'),
  )![1];
  new Function("document", "window", body)({ ...fake.win.document, currentScript: fake.script }, fake.win);
}

describe("the loader", () => {
  it("fetches the code after the first frame has been shown, once", () => {
    const fake = fakeWindow("visible");
    runInline(fake);
    expect(fake.appended).toEqual([]);
    fake.frames.shift()!();
    expect(fake.appended).toEqual([]);
    fake.frames.shift()!();
    const next = fake.timers.find((t) => t.ms === 0)!;
    next.run();
    expect(fake.appended).toEqual([
      { src: "/a.js", async: true },
      { src: "/b.js", async: true },
    ]);
    for (const timer of fake.timers) timer.run();
    expect(fake.appended).toHaveLength(2);
  });

  it("fetches the code after a second when no frame comes", () => {
    const fake = fakeWindow("visible");
    loadAfterPaint(fake.script, fake.win);
    const fallback = fake.timers.find((t) => t.ms === 1000)!;
    fallback.run();
    expect(fake.appended.map((s) => s.src)).toEqual(["/a.js", "/b.js"]);
    fake.frames.shift()!();
    fake.frames.shift()!();
    for (const timer of fake.timers) timer.run();
    expect(fake.appended).toHaveLength(2);
  });

  it("fetches the code at once in a hidden page", () => {
    const fake = fakeWindow("hidden");
    loadAfterPaint(fake.script, fake.win);
    expect(fake.appended.map((s) => s.src)).toEqual(["/a.js", "/b.js"]);
    expect(fake.frames).toEqual([]);
  });

  it("keeps a form sent before the code has loaded from reloading the page", () => {
    const fake = fakeWindow("visible");
    loadAfterPaint(fake.script, fake.win);
    let prevented = false;
    fake.listeners.submit({ preventDefault: () => (prevented = true) });
    expect(prevented).toBe(true);
  });
});
