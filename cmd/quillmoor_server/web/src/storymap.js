// The story map: the places as nodes, the doors as arrows with the keys they need, drawn as SVG
// from the author's full view. Columns are the steps from the open places (breadth first, in
// the order of the places), so the same story always draws the same. What the scenario check
// finds unreachable, a door to no place and a key that no enterable place gives stand out.
// Labels are text nodes; a node opens its place.
import { html } from './view.js';

const W = 190;
const H = 66;
const GAP_X = 130;
const GAP_Y = 26;
const PAD = 12;

const keyNames = (keys) => (keys || []).map((k) => k.name).filter((n) => n !== '');

function short(text, max) {
  return text.length > max ? text.slice(0, max - 1) + '…' : text;
}

// Nodes (places and the missing places doors point at) with their boxes, and the edges between
// them. unreachable: the codes the check names as unreachable places.
export function layout(places, unreachable) {
  const first = new Map();
  places.forEach((p, i) => {
    if (!first.has(p.code)) first.set(p.code, i);
  });
  const depth = places.map((p) => (p.hidden ? -1 : 0));
  const queue = places.map((_, i) => i).filter((i) => depth[i] === 0);
  for (let q = 0; q < queue.length; q++) {
    const i = queue[q];
    for (const d of places[i].doors || []) {
      const j = first.get(d.code);
      if (j !== undefined && depth[j] < 0) {
        depth[j] = depth[i] + 1;
        queue.push(j);
      }
    }
  }
  // Places no door reaches get the column after the last.
  const last = Math.max(0, ...depth);
  const nodes = places.map((p, i) => ({
    id: 'p' + i, index: i, place: p, col: depth[i] < 0 ? last + 1 : depth[i], unreachable: unreachable.has(p.code),
  }));
  const given = new Set(places.filter((p) => !unreachable.has(p.code)).flatMap((p) => keyNames(p.keys)));
  const ghosts = new Map();
  const edges = [];
  places.forEach((p, i) => {
    (p.doors || []).forEach((d, k) => {
      let to = first.get(d.code);
      let target = to === undefined ? null : nodes[to];
      if (!target) {
        if (!ghosts.has(d.code)) {
          ghosts.set(d.code, { id: 'g' + ghosts.size, ghost: true, code: d.code, col: nodes[i].col + 1 });
        }
        target = ghosts.get(d.code);
      }
      const keys = keyNames(d.keys);
      edges.push({
        id: `e${i}-${k}`, from: nodes[i], to: target, door: d, keys, nowhere: !!target.ghost,
        missing: keys.filter((name) => !given.has(name)),
      });
    });
  });
  const all = [...nodes, ...ghosts.values()];
  const rows = new Map();
  for (const n of all) {
    const row = rows.get(n.col) || 0;
    rows.set(n.col, row + 1);
    n.x = PAD + n.col * (W + GAP_X);
    n.y = PAD + row * (H + GAP_Y);
  }
  const cols = Math.max(1, ...[...rows.keys()].map((c) => c + 1));
  const height = Math.max(1, ...rows.values());
  return {
    nodes: all, edges, width: PAD * 2 + cols * W + (cols - 1) * GAP_X, height: PAD * 2 + height * H + (height - 1) * GAP_Y,
  };
}

// Where the line from the centre of box a towards the centre of box b leaves a.
function border(a, b) {
  const ax = a.x + W / 2;
  const ay = a.y + H / 2;
  const dx = b.x + W / 2 - ax;
  const dy = b.y + H / 2 - ay;
  if (dx === 0 && dy === 0) return [ax, ay];
  const t = Math.min(dx === 0 ? Infinity : W / 2 / Math.abs(dx), dy === 0 ? Infinity : H / 2 / Math.abs(dy));
  return [ax + dx * t, ay + dy * t];
}

function Edge({ edge }) {
  if (edge.from === edge.to) return null;
  const [x1, y1] = border(edge.from, edge.to);
  const [x2, y2] = border(edge.to, edge.from);
  const cls = 'edge' + (edge.nowhere ? ' nowhere' : '') + (edge.missing.length ? ' missing-key' : '');
  return html`<g class=${cls} data-door=${edge.door.code}>
    <title>${`Дверь «${edge.door.name}» → ${edge.door.code}`}</title>
    <line x1=${x1} y1=${y1} x2=${x2} y2=${y2} marker-end=${edge.nowhere || edge.missing.length ? 'url(#arrow-bad)' : 'url(#arrow)'} />
    ${edge.keys.length > 0 && html`<text class="door-key" x=${(x1 + x2) / 2} y=${(y1 + y2) / 2 - 6} text-anchor="middle">
      ${'ключ: ' + edge.keys.join(', ')}</text>`}
  </g>`;
}

function Node({ node, onOpen }) {
  if (node.ghost) {
    return html`<g class="node nowhere" data-code=${node.code}>
      <rect x=${node.x} y=${node.y} width=${W} height=${H} rx="8" />
      <text x=${node.x + 10} y=${node.y + 22} class="node-code">${short(node.code, 22)}</text>
      <text x=${node.x + 10} y=${node.y + 42}>нет такой точки</text>
    </g>`;
  }
  const p = node.place;
  const marks = [p.hidden ? 'скрытая' : '', node.unreachable ? 'недостижима' : ''].filter(Boolean);
  const cls = 'node' + (p.hidden ? ' hidden' : '') + (node.unreachable ? ' unreachable' : '');
  const open = () => onOpen(p.code);
  // The node's name is its visible text: code, name and marks.
  return html`<g class=${cls} data-code=${p.code} role="button" tabindex="0"
    onClick=${open} onKeyDown=${(e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        open();
      }
    }}>
    <rect x=${node.x} y=${node.y} width=${W} height=${H} rx="8" />
    <text x=${node.x + 10} y=${node.y + 20} class="node-code">${short(p.code, 22)}</text>
    <text x=${node.x + 10} y=${node.y + 38}>${short(p.name, 24)}</text>
    ${marks.length > 0 && html`<text x=${node.x + 10} y=${node.y + 56} class="node-mark">${marks.join(' · ')}</text>`}
  </g>`;
}

export function StoryMap({ places, findings, onOpen }) {
  const unreachable = new Set(findings.filter((f) => f.kind === 'unreachable_place').map((f) => f.code));
  const map = layout(places, unreachable);
  return html`<div class="story-map">
    <svg viewBox=${`0 0 ${map.width} ${map.height}`} width=${map.width} height=${map.height}
      role="group" aria-label="Карта сюжета">
      <defs>
        <marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
          <path d="M0 0 L10 5 L0 10 z" class="arrow-head" />
        </marker>
        <marker id="arrow-bad" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
          <path d="M0 0 L10 5 L0 10 z" class="arrow-head bad" />
        </marker>
      </defs>
      ${map.edges.map((e) => html`<${Edge} key=${e.id} edge=${e} />`)}
      ${map.nodes.map((n) => html`<${Node} key=${n.id} node=${n} onOpen=${onOpen} />`)}
    </svg>
    <ul class="legend">
      <li><span class="swatch hidden"></span>скрытая точка (пунктир)</li>
      <li><span class="swatch unreachable"></span>недостижима или дверь в никуда</li>
      <li><span class="swatch missing"></span>ключ, который никто не даёт</li>
    </ul>
  </div>`;
}
