#!/usr/bin/env python3
"""The peer's side of `bench_sd15 --generate`: the same SD1.5 generation with
diffusers on the processor, on the same random-weight pack.

The pack is the directory bench_sd15 writes (DIR/pack with --dir DIR); it is
in diffusers layout with F16 weights in *.fp16.safetensors files. The weights
are loaded as float32. The generation: one prompt and classifier-free
guidance 7.5, 512 x 512, 20 steps of the pack's scheduler (PNDM with
skip_prk_steps, as scheduler/scheduler_config.json says), seeded noise, no
safety checker, decoded to an image array. torch runs on THREADS threads.

The pack's configuration files hold what velmor reads; diffusers' defaults
cover the rest of the UNet, but not of the VAE (whose block types default to
a one-level model), so those are given here, as SD1.5 has them. The
tokenizer files carry no tokenizer_config.json: its length is set to 77.

Prints the library versions, the load time, each generation's wall time and
the process's peak resident memory (ru_maxrss, which includes the float32
weights). Run it on a quiet machine, alternating with bench_sd15 --generate.

Usage: sd15_diffusers.py PACK_DIR [--threads 8] [--runs 1] [--steps 20]
                         [--size 512] [--guidance 7.5] [--prompt TEXT] [--seed 7]
(PACK_DIR may also be bench_sd15's --dir, the parent of pack/.)
"""
import argparse
import os
import resource
import sys
import time


def pack_root(path):
    if os.path.exists(os.path.join(path, "model_index.json")):
        return path
    inner = os.path.join(path, "pack")
    if os.path.exists(os.path.join(inner, "model_index.json")):
        return inner
    sys.exit(f"no model_index.json in {path} or {inner}")


def peak_rss_gib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1024.0 * 1024.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pack")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--guidance", type=float, default=7.5)
    ap.add_argument("--prompt", default="a lighthouse at dusk")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    root = pack_root(args.pack)

    # The peer lives in a virtual environment of its own (several GB), not in
    # the set-up: bench/sd15_diffusers_venv.sh makes it.
    try:
        import torch
        import diffusers
        import transformers
        from diffusers import AutoencoderKL, PNDMScheduler, StableDiffusionPipeline, UNet2DConditionModel
        from transformers import CLIPTextModel, CLIPTokenizer
    except ImportError as e:
        sys.exit(f"{e}: run this script with the python of the environment bench/sd15_diffusers_venv.sh makes")

    torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, diffusers {diffusers.__version__}, transformers {transformers.__version__}; "
          f"threads {torch.get_num_threads()}; pack {root}", flush=True)
    print(f"load average at start: {' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)

    t0 = time.perf_counter()
    f32 = torch.float32
    unet = UNet2DConditionModel.from_pretrained(root, subfolder="unet", variant="fp16", torch_dtype=f32)
    vae = AutoencoderKL.from_pretrained(root, subfolder="vae", variant="fp16", torch_dtype=f32,
                                        down_block_types=["DownEncoderBlock2D"] * 4,
                                        up_block_types=["UpDecoderBlock2D"] * 4)
    text_encoder = CLIPTextModel.from_pretrained(root, subfolder="text_encoder", variant="fp16", torch_dtype=f32)
    tokenizer = CLIPTokenizer.from_pretrained(root, subfolder="tokenizer", model_max_length=77)
    scheduler = PNDMScheduler.from_pretrained(root, subfolder="scheduler")
    pipe = StableDiffusionPipeline(vae=vae, text_encoder=text_encoder, tokenizer=tokenizer, unet=unet,
                                   scheduler=scheduler, safety_checker=None, feature_extractor=None,
                                   requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)
    print(f"load: {time.perf_counter() - t0:.1f} s, peak RSS so far {peak_rss_gib():.2f} GiB", flush=True)

    times = []
    for run in range(args.runs):
        generator = torch.Generator("cpu").manual_seed(args.seed)
        g0 = time.perf_counter()
        with torch.inference_mode():
            image = pipe(args.prompt, height=args.size, width=args.size, num_inference_steps=args.steps,
                         guidance_scale=args.guidance, generator=generator, output_type="np").images[0]
        times.append(time.perf_counter() - g0)
        print(f"generation {run + 1}/{args.runs} {args.size}x{args.size}, {args.steps} steps: {times[-1]:.1f} s wall "
              f"(image {image.shape}, mean {float(image.mean()):.4f})", flush=True)
    times.sort()
    print(f"median generation: {times[len(times) // 2]:.1f} s; peak RSS {peak_rss_gib():.2f} GiB", flush=True)
    print(f"load average at end: {' '.join(open('/proc/loadavg').read().split()[:3])}", flush=True)


if __name__ == "__main__":
    main()
