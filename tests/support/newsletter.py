"""A realistic html newsletter of a chosen size: nested layout tables, inline styles, headings,
paragraphs with links, images by cid and by https address, and a footer with an unsubscribe link."""

WORDS = ("market update quarterly results product launch community events engineering notes design review "
         "customer stories release schedule roadmap security advisory performance improvements webinar "
         "registration partner program pricing changes regional news").split()


def newsletter(target_bytes=200 * 1024, image_host="https://images.newsletter.example", blocked=True):
    """With `blocked`, remote images come as the native side hands them over while remote content is
    blocked: the address moved to data-remote-src and the tag marked data-remote-blocked."""
    src = "data-remote-blocked=\"1\" data-remote-src" if blocked else "src"
    head = ('<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#f4f5f7">'
            '<tr><td align="center"><table role="presentation" width="640" cellpadding="0" cellspacing="0" '
            'style="background:#ffffff;border-radius:8px;font-family:Helvetica,Arial,sans-serif">'
            '<tr><td style="padding:24px 32px"><img src="cid:logo@news" width="120" height="32" alt="Logo">'
            '</td></tr>')
    parts = [head]
    i = 0
    while sum(len(p) for p in parts) < target_bytes - 600:
        w = [WORDS[(i * 7 + k) % len(WORDS)] for k in range(60)]
        parts.append(
            f'<tr><td style="padding:16px 32px;color:#333333;font-size:15px;line-height:24px">'
            f'<h2 style="margin:0 0 8px;font-size:20px;color:#111111">{" ".join(w[:5]).title()} #{i}</h2>'
            f'<p style="margin:0 0 12px">{" ".join(w[5:40])} — read more at https://news.example.com/story/{i}?utm_source=mail.</p>'
            f'<img {src}="{image_host}/story/{i}.jpg" width="576" height="200" alt="" style="display:block;border:0">'
            f'<p style="margin:12px 0 0">{" ".join(w[40:])} <a href="https://news.example.com/a/{i}" '
            f'style="color:#2563eb">Continue reading</a></p></td></tr>')
        i += 1
    parts.append('<tr><td style="padding:24px 32px;color:#888888;font-size:12px">You receive this because you '
                 'subscribed. <a href="https://news.example.com/unsubscribe">Unsubscribe</a></td></tr>'
                 '</table></td></tr></table>')
    return "".join(parts)
