// A listener on a free loopback port that stands in for a fixed address of the page (its
// pre-filled base URL, http://localhost:8080, or another origin): the browser is told to reach
// that address here (Chromium's --host-resolver-rules), so the test takes no fixed port. It
// forwards each connection to the service's port, or, while it has none, records the
// connection and closes it.
import net from "node:net";

export async function standIn() {
  const reached = [];
  const sockets = new Set();
  let target;
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
    if (!target) {
      reached.push(socket.remoteAddress);
      socket.destroy();
      return;
    }
    const upstream = net.connect(target, "127.0.0.1");
    sockets.add(upstream);
    upstream.once("close", () => sockets.delete(upstream));
    socket.pipe(upstream).pipe(socket);
    socket.once("error", () => upstream.destroy());
    upstream.once("error", () => socket.destroy());
  });
  await new Promise((resolve, reject) => server.once("error", reject).listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    reached,
    // Forwards new connections to the port, or records them when it is undefined; open ones
    // are closed, so that a kept-alive connection does not reach the service before.
    forwardTo(port) {
      target = port;
      for (const socket of sockets) socket.destroy();
    },
    close: () => new Promise((resolve) => {
      for (const socket of sockets) socket.destroy();
      server.close(resolve);
    }),
  };
}
