'use strict';
// Reads a KML document with the browser's XML parser into a plain summary:
// the document's name and description, its styles and schema, and the tree
// of folders with their placemarks. Descriptions are read as a viewer shows
// them, as HTML: their text, and in `markup` every description in which
// the HTML parser found an element.
const KML_NS = 'http://www.opengis.net/kml/2.2', GX_NS = 'http://www.google.com/kml/ext/2.2';

async function readKml(page, text) {
  return page.evaluate(({ text, KML_NS, GX_NS }) => {
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    const err = doc.getElementsByTagName('parsererror')[0];
    if (err) return { error: err.textContent };
    const kids = (el, name, ns = KML_NS) => [...el.children].filter(c => c.localName === name && c.namespaceURI === ns);
    const kid = (el, name, ns) => kids(el, name, ns)[0];
    const textOf = (el, name) => (kid(el, name) ? kid(el, name).textContent : null);
    const markup = [];
    const shown = el => {
      const html = textOf(el, 'description');
      if (html === null) return null;
      const body = new DOMParser().parseFromString('<!doctype html><body>' + html, 'text/html').body;
      if (body.querySelector('*')) markup.push(html);
      return body.textContent;
    };
    const placemark = p => {
      const track = kid(p, 'Track', GX_NS);
      const out = { name: textOf(p, 'name'), visibility: textOf(p, 'visibility'), description: shown(p),
        styleUrl: textOf(p, 'styleUrl') };
      const line = kid(p, 'LineString'), point = kid(p, 'Point');
      if (line) {
        out.line = { tessellate: textOf(line, 'tessellate'), altitudeMode: textOf(line, 'altitudeMode'),
          coords: textOf(line, 'coordinates').trim().split(/\s+/) };
      }
      if (point) out.point = textOf(point, 'coordinates');
      if (track) {
        const data = kid(kid(track, 'ExtendedData'), 'SchemaData');
        out.track = {
          altitudeMode: textOf(track, 'altitudeMode'),
          order: [...track.children].map(c => c.localName).filter((n, i, a) => a.indexOf(n) === i),
          when: kids(track, 'when').map(w => w.textContent),
          coord: kids(track, 'coord', GX_NS).map(c => c.textContent),
          schemaUrl: data.getAttribute('schemaUrl'),
          fields: kids(data, 'SimpleArrayData', GX_NS).map(a => [a.getAttribute('name'),
            kids(a, 'value', GX_NS).map(v => v.textContent)]),
        };
      }
      return out;
    };
    const folder = f => ({
      name: textOf(f, 'name'), visibility: textOf(f, 'visibility'), description: shown(f),
      order: [...f.children].map(c => c.localName),
      folders: kids(f, 'Folder').map(folder), placemarks: kids(f, 'Placemark').map(placemark),
    });
    const kml = doc.documentElement, d = kid(kml, 'Document');
    const styleOf = s => {
      const line = kid(s, 'LineStyle'), icon = kid(s, 'IconStyle');
      return {
        id: s.getAttribute('id'),
        order: [...s.children].map(c => c.localName),
        line: !line ? null : { color: textOf(line, 'color'), width: textOf(line, 'width') },
        icon: !icon ? null : { color: textOf(icon, 'color'), scale: textOf(icon, 'scale'), href: textOf(kid(icon, 'Icon'), 'href') },
      };
    };
    const schema = kid(d, 'Schema');
    return {
      root: [kml.localName, kml.namespaceURI, kml.lookupNamespaceURI('gx')],
      name: textOf(d, 'name'), description: shown(d),
      order: [...d.children].map(c => c.localName).filter((n, i, a) => a.indexOf(n) === i),
      styles: kids(d, 'Style').map(styleOf),
      schema: schema && { id: schema.getAttribute('id'), fields: kids(schema, 'SimpleArrayField', GX_NS).map(f =>
        [f.getAttribute('name'), f.getAttribute('type'), textOf(f, 'displayName')]) },
      folders: kids(d, 'Folder').map(folder),
      markup,
    };
  }, { text, KML_NS, GX_NS });
}

module.exports = { readKml };
