#!/usr/bin/python3
"""Trains a tiny SentencePiece unigram model and reports its pieces, scores and
the ids it gives to a set of texts, as JSON on standard output.

The model is trained with identity normalisation, a dummy prefix and no
white-space clean-up, so its encoder sees the same text as the UMT5 tokenizer
under test: spaces written as U+2581 and one U+2581 in front. The texts are
covered by the vocabulary (no unknown characters) and start with a non-space,
where the two encoders agree.
"""
import io
import json
import random
import sys

import sentencepiece as spm

SYLLABLES = (
    "ka ro mi sen tor la ve qu ith an el os un dra bel fi no zu pa re "
    "ché ü ße 日 本 京 猫"
).split()


def make_words(rng, count):
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))))
    return sorted(words)


def sentences(rng, words, count):
    out = []
    for _ in range(count):
        n = rng.randint(3, 12)
        out.append(" ".join(rng.choice(words) for _ in range(n)))
    return out


def main():
    rng = random.Random(20240611)
    words = make_words(rng, 400)
    corpus = sentences(rng, words, 4000)
    model = io.BytesIO()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus),
        model_writer=model,
        model_type="unigram",
        vocab_size=300,
        hard_vocab_limit=False,
        character_coverage=1.0,
        normalization_rule_name="identity",
        add_dummy_prefix=True,
        remove_extra_whitespaces=False,
        byte_fallback=False,
        split_digits=False,
        pad_id=0,
        eos_id=1,
        unk_id=2,
        bos_id=-1,
        minloglevel=2,
    )
    sp = spm.SentencePieceProcessor(model_proto=model.getvalue())
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
    scores = [sp.get_score(i) for i in range(sp.get_piece_size())]

    # Unseen words of the same syllables make the segmentation choose
    # between competing pieces.
    other = random.Random(7)
    texts = sentences(other, make_words(other, 200), 80)
    texts += [
        "karomi",
        "ka  ro   mi",  # runs of spaces stay, one marker each
        "sentor ",  # a trailing space
        "日本京猫ché",
        "quithanelosundra",
    ]
    # Keep only texts every character of which some piece covers.
    covered = set("".join(p for p in pieces if not (p.startswith("<") and p.endswith(">"))))
    cases = []
    for t in texts:
        if all(ch in covered or ch == " " for ch in t):
            cases.append({"text": t, "ids": sp.encode(t)})
    json.dump({"pieces": pieces, "scores": scores, "cases": cases}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
