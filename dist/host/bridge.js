// The page's half of the bridge, the same for every backend. The shell runs it before any script of the page, called
// with the backend's `post`: a function that sends the message text to the shell and returns a promise of the reply.
// Replies are decoded as described at Shell::Responder; every rejection reaches the page as a plain string.
// Everything the page could later replace is taken here, at the start.
(post) => {
  const load = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // Large answers and file reads wait at a path of the page's own origin, whichever that is in a backend.
  const payloadBase = new URL('/__bridge__/', window.location.href).href;
  const asText = (e) => { throw (typeof e === 'string') ? e : String((e && e.message) || e); };
  function invoke(name, args) {
    let message;
    try {
      message = stringify({ name: String(name), args: (args === undefined || args === null) ? {} : args });
    } catch (e) {
      return Promise.reject('参数无法转换为 JSON: ' + String((e && e.message) || e));
    }
    return post(message).then((reply) => {
      const body = reply.slice(1);
      switch (reply.charAt(0)) {
        case 'r': return parse(body);
        case 'j': return load(payloadBase + body).then((r) => r.json());
        case 'b': return load(payloadBase + body).then((r) => r.arrayBuffer());
        default: throw body;
      }
    }).catch(asText);
  }
  Object.defineProperty(window, '__ORVESSA__', {
    value: Object.freeze({ invoke }), writable: false, enumerable: false, configurable: false });
}
