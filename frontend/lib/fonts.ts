// DM Sans as a font object; its faces and the two classes live in app/globals.css.
export const dmSans = {
  className: "dm-sans",
  variable: "dm-sans-variable",
  style: { fontFamily: "'DM Sans', 'DM Sans Fallback'", fontStyle: "normal" as const },
};
