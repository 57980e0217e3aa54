// Everything that comes from the relay or the simulator is put into the page
// as text (textContent, title, attributes), never as HTML.

// ---- Storage: local storage that never throws ----
const $ = id => document.getElementById(id);
const store = {
  get(key) { try { return localStorage.getItem(key); } catch { return null; } },
  // true when the browser took the value (full or disabled storage refuses it)
  set(key, text) { try { localStorage.setItem(key, text); return true; } catch { return false; } },
  del(key) { try { localStorage.removeItem(key); } catch { /* storage unavailable: nothing to delete */ } },
};
