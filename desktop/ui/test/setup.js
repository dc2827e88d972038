// jsdom has no PointerEvent; a MouseEvent carries the coordinates the panes read.
if (typeof window !== 'undefined' && !window.PointerEvent) {
  window.PointerEvent = class PointerEvent extends MouseEvent {};
}
