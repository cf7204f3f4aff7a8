#!/usr/bin/python3
"""CLIP byte-level BPE, transcribed from the published algorithm, for ASCII
prompts.

Usage: clip_bpe_reference.py OUT_DIR

Writes OUT_DIR/vocab.json and OUT_DIR/merges.txt (a small vocabulary learned
here by plain pair counting, with some ranks shuffled so that a merge can
create a pair ranked before the one just applied, and a few merged pieces left
out of the vocabulary so that unknown pieces occur), then prints as JSON the
prompts and the 77 ids this transcription gives for each.
"""
import json
import os
import random
import re
import sys


def bytes_to_unicode():
    # The printable Latin-1 bytes stand for themselves; the others are moved,
    # in byte order, to the characters from U+0100 on.
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {}
    extra = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


BYTE_ENCODER = bytes_to_unicode()

# Words: the special texts, contractions, runs of letters, one digit, runs of
# anything else that is not white space. The text is ASCII and cleaned (single
# spaces), so these classes equal the Unicode ones there.
WORD_RE = re.compile(r"<\|startoftext\|>|<\|endoftext\|>|'re|'ve|'ll|'s|'t|'m|'d|[a-z]+|[0-9]|[^\sa-z0-9]+")


def spell(word):
    chars = [BYTE_ENCODER[b] for b in word.encode("utf-8")]
    chars[-1] += "</w>"
    return chars


def bpe(word, ranks):
    symbols = spell(word)
    while len(symbols) > 1:
        pairs = [(symbols[i], symbols[i + 1]) for i in range(len(symbols) - 1)]
        known = [p for p in pairs if p in ranks]
        if not known:
            break
        best = min(known, key=lambda p: ranks[p])
        merged = []
        i = 0
        while i < len(symbols):
            if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                merged.append(symbols[i] + symbols[i + 1])
                i += 2
            else:
                merged.append(symbols[i])
                i += 1
        symbols = merged
    return symbols


def encode(prompt, vocab, ranks):
    text = " ".join(prompt.split()).lower()
    sot, eot = vocab["<|startoftext|>"], vocab["<|endoftext|>"]
    ids = [sot]
    for word in WORD_RE.findall(text):
        for symbol in bpe(word, ranks):
            if len(ids) == 76:
                break
            ids.append(vocab.get(symbol, eot))
        if len(ids) == 76:
            break
    ids.append(eot)
    ids += [eot] * (77 - len(ids))
    return ids


CORPUS = (
    "a photograph of an astronaut riding a horse on the moon, highly detailed, "
    "cinematic lighting. it's a beautiful painting of the mountains at sunset; "
    "we'll see the river and the trees. they're walking through the old town "
    "in the rain!! don't stop, i'm sure you'd like the 4k 8k hdr render of a "
    "red sports car, trending on artstation, by greg and alphonse. portrait of "
    "a woman with long hair, oil on canvas, sharp focus, studio photo, 1990s."
)


def learn_merges(corpus, count):
    words = {}
    for w in WORD_RE.findall(" ".join(corpus.split()).lower()):
        key = tuple(spell(w))
        words[key] = words.get(key, 0) + 1
    merges = []
    for _ in range(count):
        pairs = {}
        for symbols, n in words.items():
            for i in range(len(symbols) - 1):
                p = (symbols[i], symbols[i + 1])
                pairs[p] = pairs.get(p, 0) + n
        if not pairs:
            break
        best = min(pairs, key=lambda p: (-pairs[p], p))
        merges.append(best)
        updated = {}
        for symbols, n in words.items():
            out = []
            i = 0
            while i < len(symbols):
                if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                    out.append(symbols[i] + symbols[i + 1])
                    i += 2
                else:
                    out.append(symbols[i])
                    i += 1
            updated[tuple(out)] = updated.get(tuple(out), 0) + n
        words = updated
    return merges


def prompts(rng):
    words = WORD_RE.findall(" ".join(CORPUS.split()).lower()) + ["zebra", "quixotic", "xylophone", "2024"]
    out = ["", "   ", "a", "The Quick  Brown\tFox\n\nJumps", "we'll see it's 'x 'S", "!!hello ...world",
           "1234 56", "<|endoftext|> and <|startoftext|>!<|endoftext|>", "a" * 300, "ab" * 200]
    for _ in range(120):
        n = rng.randint(1, 70)
        parts = []
        for _ in range(n):
            w = rng.choice(words)
            r = rng.random()
            if r < 0.15:
                w = w.upper()
            elif r < 0.25:
                w = w.capitalize()
            parts.append(w)
            parts.append(rng.choice([" ", " ", " ", "  ", "\t", "\n", "", "'s ", "'ll ", "! ", ", "]))
        out.append("".join(parts))
    return out


def main():
    out_dir = sys.argv[1]
    rng = random.Random(77)
    merges = learn_merges(CORPUS, 260)
    # Move some later merges in front of earlier ones: then a merge can form a
    # pair ranked before the pair being merged, and merging only some of its
    # occurrences before looking again would give other pieces.
    for _ in range(40):
        i = rng.randrange(len(merges))
        j = rng.randrange(len(merges))
        merges[i], merges[j] = merges[j], merges[i]
    alphabet = [BYTE_ENCODER[b] for b in range(256)]
    tokens = alphabet + [c + "</w>" for c in alphabet]
    dropped = set(rng.sample(range(len(merges)), 15))
    for k, (a, b) in enumerate(merges):
        if k not in dropped and a + b not in tokens:
            tokens.append(a + b)
    tokens += ["<|startoftext|>", "<|endoftext|>"]
    vocab = {t: i for i, t in enumerate(tokens)}
    ranks = {p: i for i, p in enumerate(merges)}

    with open(os.path.join(out_dir, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out_dir, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
        for a, b in merges:
            f.write(f"{a} {b}\n")

    cases = [{"prompt": p, "ids": encode(p, vocab, ranks)} for p in prompts(rng)]
    json.dump({"cases": cases}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
