"""The reference extraction of the HTML benchmark: the visible text of a page (no script, style,
template or head) with Python's own html.parser, written to standard output."""
import sys
from html.parser import HTMLParser

HIDDEN = {"script", "style", "template", "noscript", "head"}


class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hidden = 0
        self.out = []

    def handle_starttag(self, tag, attrs):
        if tag in HIDDEN:
            self.hidden += 1

    def handle_endtag(self, tag):
        if tag in HIDDEN and self.hidden:
            self.hidden -= 1

    def handle_data(self, data):
        if not self.hidden:
            self.out.append(data)


parser = Text()
parser.feed(sys.stdin.read())
sys.stdout.write(" ".join(" ".join(parser.out).split()))
