// Keyboard focus of dialogs: the default button takes the focus when a
// dialog opens, Tab and Shift+Tab stay inside the top dialog, Enter outside
// a control presses the default button, and closing gives the focus back to
// where it came from (or to the pane that has the window's focus).

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]):not([type=hidden]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => !el.closest('[hidden], [inert]'));
}

// The button Enter means: one marked `data-default`, else the primary
// button, else the one of danger style, else the last button.
export function defaultButton(box) {
  const buttons = [...box.querySelectorAll('button:not([disabled])')];
  return (
    buttons.find((b) => b.hasAttribute('data-default')) ??
    buttons.find((b) => b.classList.contains('primary')) ??
    buttons.find((b) => b.classList.contains('danger')) ??
    buttons.at(-1) ??
    null
  );
}

// Controls whose Enter is their own: fields, lists, buttons, links and any
// element that takes the focus itself (a row of a list, say). Check boxes
// have no use for Enter, so it confirms the dialog there.
function ownsEnter(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.tagName === 'INPUT') return !['checkbox', 'radio'].includes(String(el.type).toLowerCase());
  return el.matches(FOCUSABLE) || el.hasAttribute('tabindex') || el.hasAttribute('role') || !!el.isContentEditable;
}

// The stacking level a dialog is drawn at: the first z-index on its way up.
function level(box) {
  const view = box.ownerDocument?.defaultView;
  for (let el = box; el && el.nodeType === 1; el = el.parentElement) {
    const z = Number.parseInt(view?.getComputedStyle(el).zIndex ?? '', 10);
    if (Number.isFinite(z)) return z;
  }
  return 0;
}

// The dialog drawn above every other (the quick switcher and the manual
// count too): the highest level, and of equal levels the one later in the
// document.
export function isTop(box, doc = globalThis.document) {
  const all = [...doc.querySelectorAll('[role=dialog][aria-modal=true]')];
  let top = null;
  for (const d of all) if (!top || level(d) >= level(top)) top = d;
  return top === box;
}

// Called when a dialog's box is in the document; answers the release.
export function trapFocus(box, doc = globalThis.document) {
  const before = doc?.activeElement ?? null;
  // A field the dialog focuses itself (a name to edit) keeps the focus.
  queueMicrotask(() => {
    if (!box.isConnected || box.contains(doc.activeElement)) return;
    (defaultButton(box) ?? focusables(box)[0] ?? box).focus?.({ preventScroll: true });
  });

  function onTab(e) {
    if (e.key !== 'Tab' || !isTop(box, doc)) return;
    const list = focusables(box);
    const i = list.indexOf(doc.activeElement);
    if (!list.length) e.preventDefault();
    else if (i < 0 || (e.shiftKey && i === 0) || (!e.shiftKey && i === list.length - 1)) {
      e.preventDefault();
      list[e.shiftKey ? list.length - 1 : 0].focus();
    }
  }
  // After the target's own handlers, so that a control that answers Enter
  // itself keeps it.
  function onEnter(e) {
    if (e.key !== 'Enter' || e.defaultPrevented || !isTop(box, doc) || (e.target !== box && ownsEnter(e.target))) return;
    const b = defaultButton(box);
    if (b) {
      e.preventDefault();
      b.click();
    }
  }
  doc.addEventListener('keydown', onTab, true);
  doc.addEventListener('keydown', onEnter);

  return () => {
    doc.removeEventListener('keydown', onTab, true);
    doc.removeEventListener('keydown', onEnter);
    restoreFocus(box, before, doc);
  };
}

function restoreFocus(box, before, doc) {
  // Keys act on the pane that has the window's focus; an element of the other pane gives way to it.
  const pane = before?.closest?.('.pane');
  const otherPane = !!pane && !pane.classList.contains('focused');
  if (before && before !== doc.body && before.isConnected && !box.contains(before) && !before.disabled && !otherPane) {
    before.focus?.({ preventScroll: true });
    if (doc.activeElement === before) return;
  }
  const other = [...doc.querySelectorAll('[role=dialog][aria-modal=true]')].find((d) => d !== box && d.isConnected);
  const target = other ? defaultButton(other) : doc.querySelector('.pane.focused');
  if (target) target.focus({ preventScroll: true });
  else if (box.contains(doc.activeElement)) doc.activeElement.blur?.();
}
