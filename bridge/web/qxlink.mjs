// qxlink.mjs: the page library as an ES module (import { VantrelQX } from "./qxlink.mjs").
// It runs the classic script qxlink.js beside it, which also sets window.VantrelQX, so that the
// two forms can never drift apart.
import './qxlink.js';

export const VantrelQX = globalThis.VantrelQX;
export default VantrelQX;
