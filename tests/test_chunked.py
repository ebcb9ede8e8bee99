"""segment_chunked: a volume segmented block by block on Dask, the blocks'
regions merged across their faces by the engine's merge test."""

import numpy as np
import pytest

from vek_srm_tools import segment, segment_chunked
from vek_srm_tools.segmentation.merge_rule import MergeRule, exact_means

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")


def smooth_noise(shape, seed, levels=8, scale=40, dtype=np.uint8, channels=None):
    """Blocky noise: a coarse random grid blown up, plus fine noise, so that
    regions of many sizes form."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, levels, tuple(-(-n // 4) for n in shape))
    for axis in range(len(shape)):
        coarse = np.repeat(coarse, 4, axis=axis)
    coarse = coarse[tuple(slice(0, n) for n in shape)] * scale
    image = coarse + rng.integers(0, 12, shape)
    if channels:
        image = np.stack([image + 7 * c for c in range(channels)], axis=-1)
    return image.astype(dtype)


def assert_same(chunked, single, case):
    np.testing.assert_array_equal(chunked.labels.compute(), single.labels, err_msg=case)
    assert chunked.count == single.count, case
    np.testing.assert_array_equal(chunked.sizes, single.sizes, err_msg=case)
    np.testing.assert_array_equal(chunked.region_means, single.region_means, err_msg=case)
    assert chunked.levels == single.levels, case


def ball(shape):
    centre = [n / 2 for n in shape]
    grid = np.indices(shape)
    return sum((g - c) ** 2 for g, c in zip(grid, centre)) < (min(shape) / 2.2) ** 2


ONE_BLOCK = {
    "2-D grey uint8": dict(image=smooth_noise((37, 53), 1)),
    "3-D grey uint16": dict(image=smooth_noise((17, 23, 19), 2, scale=300, dtype=np.uint16)),
    "3-D grey int16 with a mask": dict(
        image=(smooth_noise((16, 20, 18), 3, scale=200, dtype=np.int16) - 900).astype(np.int16),
        mask=ball((16, 20, 18)),
    ),
    "2-D colour uint8": dict(image=smooth_noise((30, 41), 4, channels=3), channel_axis=-1),
    "3-D colour uint16, channels first, with a mask": dict(
        image=np.moveaxis(
            smooth_noise((14, 18, 15), 5, scale=2000, dtype=np.uint16, channels=2), -1, 0
        ),
        channel_axis=0,
        mask=ball((14, 18, 15)),
    ),
    "2-D grey uint32": dict(image=smooth_noise((25, 31), 6, scale=10**8, dtype=np.uint32)),
}


@pytest.mark.parametrize("case", list(ONE_BLOCK))
def test_one_block_is_the_single_call(case):
    args = dict(ONE_BLOCK[case])
    image = args.pop("image")
    single = segment(image, 24.0, **args)
    chunked = segment_chunked(image, 24.0, chunks=max(image.shape), **args)
    assert chunked.labels.npartitions == 1, case
    assert chunked.labels.dtype == np.int64, case
    assert_same(chunked, single, case)


def test_a_dask_array_in_one_chunk_is_one_block():
    image = smooth_noise((20, 24, 22), 7)
    chunked = segment_chunked(da.from_array(image, chunks=-1), 32.0)
    assert_same(chunked, segment(image, 32.0), "dask, chunks=None")


@pytest.mark.parametrize("ndim", [2, 3])
@pytest.mark.parametrize(
    "right, merged",
    [(100, True), (160, False)],
    ids=["halves of one flat region", "two flat regions"],
)
def test_regions_merge_across_a_face_by_the_merge_test(ndim, right, merged):
    # Blocks split the volume along its last axis; the right half holds
    # `right`, the left 100: one flat region, or two.
    shape = (6,) * (ndim - 1) + (8,)
    image = np.full(shape, 100, np.uint8)
    image[..., 4:] = right
    seg = segment_chunked(image, 32.0, chunks=shape[:-1] + (4,))
    labels = seg.labels.compute()
    half = labels.size // 2
    if merged:
        assert seg.count == 1
        assert (labels == 1).all()
        np.testing.assert_array_equal(seg.sizes, [2 * half])
    else:
        assert seg.count == 2
        assert (labels[..., :4] == 1).all() and (labels[..., 4:] == 2).all()
        np.testing.assert_array_equal(seg.region_means, [100.0, right])
    rule = MergeRule(256, 32.0, labels.size)
    assert rule([100.0], half, [float(right)], half) == merged


def test_blocks_are_judged_by_the_volumes_pixel_count():
    # Eight blocks of 4 x 8, each of two flat halves apart by a difference
    # the bound lets merge with the volume's |I| but not with a block's own.
    halves = 16
    volume, block = MergeRule(256, 32.0, 8 * 32), MergeRule(256, 32.0, 32)
    gap = next(
        d
        for d in range(1, 256)
        if volume([0.0], halves, [d], halves) and not block([0.0], halves, [d], halves)
    )
    image = np.zeros((32, 8), np.uint8)
    image[:, 4:] = gap
    seg = segment_chunked(image, 32.0, chunks=(4, 8))
    # Merged within each block, the blocks' regions merge at the faces.
    assert seg.count == 1
    assert segment(image[:4], 32.0).count == 2


@pytest.mark.parametrize("pixels", [10**6, 357_913_942, 10**12])
def test_the_engine_takes_a_bound_pixel_count_beyond_one_call(pixels):
    # Two flat halves of 16 pixels, apart by a difference that merges with
    # the larger |I| only: the engine forms 2 ln(6 |I|) from 64 bits.
    from vek_srm_tools.segmentation.prepared import Prepared

    large, own = MergeRule(256, 32.0, pixels), MergeRule(256, 32.0, 32)
    gap = next(
        d for d in range(1, 256) if large([0.0], 16, [d], 16) and not own([0.0], 16, [d], 16)
    )
    image = np.zeros((4, 8), np.uint8)
    image[:, 4:] = gap
    prepared = Prepared(image, None, None, None, None)
    counts = []
    for engine in (prepared.engine(pixels), prepared.engine()):
        try:
            counts.append(engine.merge(32.0, None, keep_order=False))
        finally:
            engine.release()
    assert counts == [1, 2], pixels


def test_a_region_the_core_cuts_apart_is_one_region_per_piece():
    # A U of 200 whose bottom lies in the overlap: the block sees one U, its
    # core two bars, and three pieces of the background between them.
    from vek_srm_tools.batch import blocks

    image = np.zeros((8, 8), np.uint8)
    image[:6, [1, 6]] = 200
    image[5, 1:7] = 200
    block = blocks.Block((0, 0), (0, 0), (4, 8), (0, 0), (8, 8))
    volume = blocks.Volume((8, 8), False, 32.0, 256, image.size)
    regions = blocks.block_regions(image, None, block, volume)
    np.testing.assert_array_equal(regions.labels, np.tile([1, 2, 3, 3, 3, 3, 4, 5], (4, 1)))
    np.testing.assert_array_equal(regions.sizes, [4, 4, 16, 4, 4])
    np.testing.assert_array_equal(regions.sums[:, 0], [0, 800, 0, 800, 0])
    np.testing.assert_array_equal(regions.firsts, [0, 1, 2, 6, 7])


@pytest.mark.parametrize(
    "sizes, difference",
    [((3, 3), 1), ((10, 14), 1), ((200, 800), 1), ((30, 30), 4)],
    ids=["tiny", "small", "uneven", "coarse"],
)
def test_the_python_rule_is_the_engines(sizes, difference):
    # Two flat regions side by side: the engine merges each first, then
    # tests the two once, so it merges them exactly when the rule does.
    height = 2
    a, b = sizes
    levels = 256
    for gap in range(0, 200, difference):
        image = np.zeros((height, a + b), np.uint8)
        image[:, a:] = gap
        engine = segment(image, 8.0).count == 1
        python = MergeRule(levels, 8.0, image.size)([0.0], height * a, [float(gap)], height * b)
        assert engine == python, (sizes, gap)


def consistent(seg, image, mask=None, channel_axis=None):
    """Labels 1..count numbered by first voxel, each region connected, 0
    exactly where masked, and sizes and means those of the labels."""
    from skimage.measure import label

    labels = seg.labels.compute()
    assert labels.dtype == np.int64
    assert label(labels, background=0, connectivity=1).max() == seg.count
    if mask is not None:
        assert (labels[~mask] == 0).all()
        assert (labels[mask] > 0).all()
    flat = labels.ravel()
    seen = flat[flat > 0]
    _, first = np.unique(seen, return_index=True)
    np.testing.assert_array_equal(np.sort(first), first)
    np.testing.assert_array_equal(np.unique(seen), np.arange(1, seg.count + 1))
    sizes = np.bincount(flat, minlength=seg.count + 1)[1:]
    np.testing.assert_array_equal(seg.sizes, sizes)
    values = image if channel_axis is None else np.moveaxis(image, channel_axis, -1)
    values = values.reshape(flat.size, -1).astype(np.int64)
    sums = np.stack(
        [np.bincount(flat, values[:, c], seg.count + 1)[1:] for c in range(values.shape[1])],
        axis=1,
    ).astype(np.int64)
    means = exact_means(sums, sizes)
    np.testing.assert_array_equal(seg.region_means, means.reshape(seg.region_means.shape))
    return labels


MANY_BLOCKS = {
    "3-D grey, overlap 0": dict(image=smooth_noise((24, 20, 22), 11), chunks=8, overlap=0),
    "3-D grey, overlap 3, uneven chunks": dict(
        image=smooth_noise((24, 20, 22), 12), chunks=(10, 7, 9), overlap=3
    ),
    "2-D colour with a mask, overlap 2": dict(
        image=smooth_noise((40, 36), 13, channels=3),
        channel_axis=-1,
        chunks=(12, 10),
        overlap=2,
        mask=ball((40, 36)),
    ),
    "3-D int16 with a mask": dict(
        image=(smooth_noise((20, 18, 16), 14, scale=300, dtype=np.int16) - 1000).astype(np.int16),
        chunks=(7, 9, 8),
        overlap=1,
        mask=ball((20, 18, 16)),
    ),
}


@pytest.mark.parametrize("case", list(MANY_BLOCKS))
def test_labels_sizes_and_means_agree_in_many_blocks(case):
    args = dict(MANY_BLOCKS[case])
    image = args.pop("image")
    seg = segment_chunked(image, **args)
    assert seg.labels.npartitions > 1, case
    consistent(seg, image, args.get("mask"), args.get("channel_axis"))


@pytest.mark.parametrize("case", list(MANY_BLOCKS))
def test_kept_labels_are_the_labels_segmented_again(case):
    args = dict(MANY_BLOCKS[case])
    image = args.pop("image")
    kept = segment_chunked(image, **args)
    again = segment_chunked(image, keep_labels=False, **args)
    np.testing.assert_array_equal(kept.labels.compute(), again.labels.compute(), err_msg=case)
    np.testing.assert_array_equal(kept.sizes, again.sizes, err_msg=case)
    np.testing.assert_array_equal(kept.region_means, again.region_means, err_msg=case)


@pytest.mark.parametrize(
    "flat, first",
    [
        ([0, 1, 1, 2, 0, 3, 2], [1, 3, 5]),
        ([2, 2, 1, 3], [2, 0, 3]),
        ([1, 3, 2, 2], [0, 2, 1]),
        ([0, 0, 0], []),
        ([4, 1, 2, 3], [1, 2, 3, 0]),
    ],
    ids=["in order", "2 first", "3 before 2", "none", "4 first"],
)
def testfirst_voxels_in_any_order(flat, first):
    from vek_srm_tools.batch import blocks

    got = blocks.first_voxels(np.array(flat, np.int32))
    np.testing.assert_array_equal(got, first, err_msg=str(flat))


def u_shape():
    # Two bars of 1 joined only by the last row: apart in every slab above.
    labels = np.full((8, 6), 2, np.int32)
    labels[:, [1, 4]] = 1
    labels[7, 1:5] = 1
    labels[2, 2] = 0
    return labels, np.zeros(labels.shape + (1,), np.uint8)


def random_core(shape, classes, seed, channels=1, dtype=np.uint8):
    # Few classes, so that pieces wind through the slabs; 0 for masked.
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, classes + 1, shape).astype(np.int32)
    high = np.iinfo(dtype).max
    pixels = rng.integers(high - 300, high, shape + (channels,), endpoint=True).astype(dtype)
    return labels, pixels


CORES = {
    "a U joined in its last slab": u_shape(),
    "2-D, 2 classes": random_core((37, 29), 2, 1),
    "3-D, 3 classes, masked voxels": random_core((13, 11, 9), 3, 2),
    "3-D colour uint16": random_core((10, 12, 7), 2, 3, channels=3, dtype=np.uint16),
    "2-D uint32 near the top of the type": random_core((21, 17), 2, 4, dtype=np.uint32),
    "fewer rows than threads": random_core((3, 40), 1, 5),
}


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize("case", list(CORES))
def test_a_core_in_slabs_has_the_pieces_of_one_raster_scan(case, threads):
    from skimage.measure import label

    from vek_srm_tools.batch import blocks

    labels, pixels = CORES[case]
    pieces, sizes, sums, first = blocks.core_pieces(labels, pixels, threads)
    want = label(labels, background=0, connectivity=1)
    np.testing.assert_array_equal(pieces, want, err_msg=case)
    assert pieces.dtype == np.int32, case
    ids, want_first = np.unique(want.ravel(), return_index=True)
    np.testing.assert_array_equal(first, want_first[ids > 0], err_msg=case)
    np.testing.assert_array_equal(sizes, np.bincount(want.ravel())[1:], err_msg=case)
    want_sums = np.zeros((ids.size, pixels.shape[-1]), np.int64)
    np.add.at(want_sums, want.ravel(), pixels.reshape(-1, pixels.shape[-1]).astype(np.int64))
    np.testing.assert_array_equal(sums, want_sums[1:], err_msg=case)


@pytest.mark.parametrize("case", [c for c in MANY_BLOCKS if "overlap 0" not in c])
def test_cores_labelled_in_slabs_change_nothing(case, monkeypatch):
    from vek_srm_tools.batch import blocks

    args = dict(MANY_BLOCKS[case])
    image = args.pop("image")
    want = segment_chunked(image, **args)
    monkeypatch.setattr(blocks, "_threads", lambda voxels: 3)
    got = segment_chunked(image, **args)
    np.testing.assert_array_equal(got.labels.compute(), want.labels.compute(), err_msg=case)
    np.testing.assert_array_equal(got.sizes, want.sizes, err_msg=case)
    np.testing.assert_array_equal(got.region_means, want.region_means, err_msg=case)


@pytest.mark.parametrize("count", [1, 255, 256, 65535, 65536, 70000])
@pytest.mark.parametrize("codec", ["blosc", "raw"])
def test_packed_labels_come_back_as_they_were(count, codec, monkeypatch):
    from vek_srm_tools.batch import blocks

    if codec == "raw":
        monkeypatch.setattr(blocks, "_codec", lambda: None)
    rng = np.random.default_rng(count)
    labels = rng.integers(0, count + 1, (9, 31, 13)).astype(np.int32)
    labels.flat[0] = count
    packed = blocks.pack(labels, count)
    assert packed.codec == codec
    assert np.dtype(packed.dtype).itemsize == (1 if count < 256 else 2 if count < 65536 else 4)
    np.testing.assert_array_equal(blocks.unpack(packed), labels, err_msg=f"{count}, {codec}")


@pytest.mark.parametrize(
    "case", ["3-D grey, overlap 3, uneven chunks", "2-D colour with a mask, overlap 2"]
)
def test_the_scheduler_and_the_workers_change_nothing(case, dask_cluster, tmp_path):
    import distributed

    from dask_cluster import running_cluster

    args = dict(MANY_BLOCKS[case])
    image = args.pop("image")
    results = {}
    for scheduler in ("threads", "synchronous"):
        with dask.config.set(scheduler=scheduler):
            seg = segment_chunked(image, **args)
            results[scheduler] = (seg.labels.compute(), seg.sizes, seg.region_means, seg.count)
    with running_cluster(tmp_path / "one", workers=1, threads=2) as one:
        for name, address, workers in [
            ("two workers", dask_cluster.address, 2),
            ("one worker of two threads", one.address, 1),
        ]:
            with distributed.Client(address) as client:
                client.wait_for_workers(workers, timeout=60)
                seg = segment_chunked(image, **args)
                labels = client.compute(seg.labels).result()
                results[name] = (labels, seg.sizes, seg.region_means, seg.count)
        # A client that is not the default one, named as the scheduler.
        with (
            distributed.Client(dask_cluster.address, set_as_default=False) as client,
            dask.config.set(scheduler=client.get),
        ):
            seg = segment_chunked(image, **args)
            results["scheduler=client.get"] = (
                seg.labels.compute(),
                seg.sizes,
                seg.region_means,
                seg.count,
            )
    reference = results.pop("threads")
    for scheduler, result in results.items():
        for got, want in zip(result, reference):
            np.testing.assert_array_equal(got, want, err_msg=f"{case}: {scheduler}")


def test_a_worker_killed_mid_run_changes_nothing(dask_cluster, tmp_path):
    import os

    import distributed

    from dask_cluster import kill_when_first_done

    zarr = pytest.importorskip("zarr")
    # 24 blocks of 64^3 voxels: each takes a few hundredths of a second,
    # so the other 23 are still to do when the first is done.
    image = smooth_noise((128, 192, 256), 41)
    path = str(tmp_path / "v.zarr")
    store = zarr.open_array(store=path, mode="w", shape=image.shape, chunks=64, dtype=image.dtype)
    store[...] = image
    with dask.config.set(scheduler="threads"):
        undisturbed = segment_chunked(image, 32.0, chunks=64, overlap=2)
        want = undisturbed.labels.compute()
    with distributed.Client(dask_cluster.address) as client:
        client.wait_for_workers(2, timeout=60)
        victim = next(iter(client.run(os.getpid).values()))
        killer = kill_when_first_done(client, victim, "summary")
        seg = segment_chunked(zarr.open_array(path, mode="r"), 32.0, chunks=64, overlap=2)
        labels = client.compute(seg.labels).result()
        killer.join(timeout=60)
        assert killer.seen is not None, "the worker was never killed"
        done, known = killer.seen
        assert done < known == 24, killer.seen
        assert victim not in client.run(os.getpid).values()
    np.testing.assert_array_equal(labels, want)
    assert seg.count == undisturbed.count
    np.testing.assert_array_equal(seg.sizes, undisturbed.sizes)
    np.testing.assert_array_equal(seg.region_means, undisturbed.region_means)


def test_a_zarr_array_is_read_block_by_block(tmp_path, monkeypatch):
    zarr = pytest.importorskip("zarr")
    image = smooth_noise((24, 30, 28), 21, scale=500, dtype=np.uint16)
    store = zarr.open_array(
        store=str(tmp_path / "v.zarr"),
        mode="w",
        shape=image.shape,
        chunks=(8, 10, 7),
        dtype=image.dtype,
    )
    store[...] = image
    reads = []
    read = type(store).__getitem__

    def recording(self, key):
        part = read(self, key)
        reads.append(part.shape)
        return part

    from vek_srm_tools.batch import blocks

    received = []
    regions = blocks.block_regions

    def receiving(pixels, *args):
        received.append(pixels.shape)
        return regions(pixels, *args)

    monkeypatch.setattr(type(store), "__getitem__", recording)
    monkeypatch.setattr(blocks, "block_regions", receiving)
    with dask.config.set(scheduler="threads"):
        seg = segment_chunked(store, 16.0, chunks=(8, 10, 14), overlap=2)
        labels = seg.labels.compute()
    assert reads and received
    assert max(np.prod(r) for r in reads) == 8 * 10 * 14
    # A block of 8 x 10 x 14 and 2 voxels on each side, clipped at the edges.
    assert np.max(received, axis=0).tolist() == [12, 14, 16]
    assert all(np.prod(r) < image.size for r in received)
    from_memory = segment_chunked(image, 16.0, chunks=(8, 10, 14), overlap=2)
    np.testing.assert_array_equal(labels, from_memory.labels.compute())
    np.testing.assert_array_equal(seg.sizes, from_memory.sizes)
    consistent(seg, image)


REFUSED = [
    (dict(chunks=(8, 8)), TypeError, "tuple of 3"),
    (dict(chunks=0), ValueError, "chunk extent"),
    (dict(overlap=-1), ValueError, "overlap"),
    (dict(keep_labels="yes"), TypeError, "keep_labels"),
    (dict(levels=1), ValueError, "levels"),
    (dict(mask=np.ones((4, 4, 4), np.uint8)), TypeError, "boolean"),
    (dict(mask=np.ones((4, 4), bool)), ValueError, "spatial shape"),
    (dict(image=np.zeros((4, 4, 4), np.float32)), TypeError, "integer pixels"),
    (dict(image=np.zeros((4, 4, 4, 4), np.uint8)), ValueError, "2-D image or a 3-D volume"),
    (
        dict(image=da.zeros((800, 800, 800), dtype=np.uint8, chunks=-1)),
        ValueError,
        "smaller chunks",
    ),
]


@pytest.mark.parametrize("args, error, words", REFUSED, ids=[words for _, _, words in REFUSED])
def test_wrong_arguments_are_refused_before_any_work(args, error, words):
    args = dict(args)
    image = args.pop("image", np.zeros((4, 4, 4), np.uint8))
    with pytest.raises(error, match=words):
        segment_chunked(image, **args)
