// Serves the launcher page's files over loopback HTTP, as the desktop shell does, and stands in
// for the embedded website under /embedded/ in one of four moods.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PAGE_ROOT = fileURLToPath(new URL('../../../frontend/dist/', import.meta.url));

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.ico': 'image/x-icon',
};

export async function startPageServer() {
  // down: no HTTP answer at all; error: 502 as the proxy gives; up: a page; loop: a redirect to
  // a new address every time.
  const embedded = { mode: 'down', requests: [] };

  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://page');
    if (pathname.startsWith('/embedded/')) {
      embedded.requests.push({ destination: request.headers['sec-fetch-dest'] ?? '' });
      if (embedded.mode === 'down') {
        // Not HTTP: the browser fails the request without a response and, unlike for a closed
        // connection, does not send it again on its own.
        request.socket.end('not a web server\r\n\r\n');
        return;
      }
      if (embedded.mode === 'loop') {
        response.writeHead(302, { Location: `/embedded/loop/${embedded.requests.length}` }).end();
        return;
      }
      response.writeHead(embedded.mode === 'error' ? 502 : 200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(embedded.mode === 'error' ? 'Bad Gateway' : '<!DOCTYPE html><p>operator site</p>');
      return;
    }
    const file = path.join(PAGE_ROOT, pathname === '/' ? 'index.html' : path.normalize(pathname));
    if (!file.startsWith(PAGE_ROOT)) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    embedded,
    resetEmbedded(mode) {
      embedded.mode = mode;
      embedded.requests.length = 0;
    },
    embeddedRequests(destination) {
      return embedded.requests.filter((entry) => entry.destination === destination).length;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
