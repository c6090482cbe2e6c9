// The page's two choices that outlive a reload, kept in the page's local storage.

export const kThemeKey = 'hollistern-theme';
export const kBackgroundOpacityKey = 'bg-opacity';
export const Theme = Object.freeze({ dark: 'dark', light: 'light' });
const kDefaultTheme = Theme.dark;
const kDefaultBackgroundOpacity = '0.65';

// Local storage can be missing or refuse (a private mode, a full quota): the page then works
// with the defaults and simply does not remember.
function read(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The stored theme, "dark" when none (or an unknown one) is stored. */
export function readTheme(storage) {
  return read(storage, kThemeKey) === Theme.light ? Theme.light : kDefaultTheme;
}

/** Stores the theme; a storage that refuses is left as it is. */
export function storeTheme(storage, theme) {
  try {
    storage?.setItem(kThemeKey, theme);
  } catch {
    // Nothing to do: the theme still applies to this page load.
  }
}

/** The value of the root's "data-theme" attribute: "dark", or the empty text for light. */
export function themeAttribute(theme) {
  return theme === Theme.dark ? 'dark' : '';
}

/** The other theme: what the status bar's theme button switches to, and also its label. */
export function otherTheme(theme) {
  return theme === Theme.dark ? Theme.light : Theme.dark;
}

/** The stored background opacity text, "0.65" when none is stored. Nothing in the page writes it. */
export function readBackgroundOpacity(storage) {
  return read(storage, kBackgroundOpacityKey) ?? kDefaultBackgroundOpacity;
}

/** Whether the window background is opaque: true unless the settings say false; true on failure. */
export function isOpaqueBackground(settings) {
  return settings?.opaque_background !== false;
}
